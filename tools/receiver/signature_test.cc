#include "receiver/signature.h"

#include <gtest/gtest.h>

namespace tools::receiver {
namespace {

constexpr char kSecret[] = "It's a Secret to Everybody";
constexpr char kBody[] = "Hello, World!";
constexpr char kGood[] =
    "sha256=757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17";

TEST(CheckSignatureTest, VerifiesTheHMACOfTheRawBody) {
  struct Case {
    const char* secret;
    const char* body;
    std::optional<std::string> header;
    Signature want;
  };
  const std::string good = kGood;
  std::string flipped = good;
  flipped.back() = '8';
  const Case cases[] = {
      {kSecret, kBody, good, Signature::kOk},
      {kSecret, kBody, std::nullopt, Signature::kMissing},
      {kSecret, kBody, "", Signature::kBad},
      {kSecret, kBody, flipped, Signature::kBad},
      {kSecret, kBody, good.substr(7), Signature::kBad},  // no "sha256="
      {kSecret, kBody, "SHA256=" + good.substr(7), Signature::kBad},
      {kSecret, kBody, good + " ", Signature::kBad},
      {kSecret, "Hello, World!\n", good, Signature::kBad},  // body changed
      {"it's a secret to everybody", kBody, good, Signature::kBad},
      {"", kBody, std::nullopt, Signature::kUnsigned},
      {"", kBody, good, Signature::kUnchecked},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckSignature(c.secret, c.body, c.header), c.want)
        << c.secret << " / " << c.header.value_or("(none)");
  }
}

}  // namespace
}  // namespace tools::receiver
