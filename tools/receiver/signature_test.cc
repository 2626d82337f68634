/*
 * Holds both signature checks to fixed expected values, in tables whose rows vary the secret,
 * body, headers or clock. The good signatures are literals, not computed with the HMAC helpers the
 * checks use, so a mistake in those helpers cannot cancel itself out. The current time is an
 * argument, which lets the tolerance be tested to the second.
 */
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
  // The good digest ends in 7, so only the very last character differs; a comparison that stopped
  // early would accept it.
  flipped.back() = '8';
  // The header must match to the byte: a missing prefix, another case or a trailing space is kBad.
  // An empty header is kBad too, as only nullopt counts as missing. With an empty secret the
  // header is never compared, and only its presence picks the result.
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

// The convention's published example, and what its libraries refuse.
TEST(CheckStandardSignatureTest, VerifiesAsTheLibrariesDo) {
  const std::string secret = "whgxl_GkQU2h4JPWokZwrDPK2CPUAMx9UaZoTo";
  const std::string body = R"({"test": 2432232314})";
  const std::string good = "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=";
  // The timestamp is part of the signed message, so rows move the clock through now and leave the
  // headers valid.
  constexpr std::int64_t kTs = 1614265330;
  const StandardHeaders h{"msg_p5jXN8AQM9LWM0D4loKWxJek", std::to_string(kTs),
                          good};
  // Changes a copy of the good headers, so no row affects another.
  auto with = [&](auto change) {
    StandardHeaders c = h;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    std::string secret;
    StandardHeaders headers;
    std::int64_t now;
    StandardSignature want;
  };
  // The limits are tried on both sides: 300 seconds off passes and 301 does not. "other version"
  // keeps the right Base64 behind "v2,", so the version alone makes it fail. "timestamp not a
  // number" is in range if read as a decimal, so it is stale for its form. "key not decoded" drops
  // "whsec_", which makes the text itself the key and gives a different HMAC.
  const Case cases[] = {
      {"published", secret, h, kTs, StandardSignature::kOk},
      {"5 minutes later", secret, h, kTs + 300, StandardSignature::kOk},
      {"5 minutes earlier", secret, h, kTs - 300, StandardSignature::kOk},
      {"too late", secret, h, kTs + 301, StandardSignature::kStale},
      {"too early", secret, h, kTs - 301, StandardSignature::kStale},
      {"among others", secret,
       with([&](StandardHeaders& c) { c.signature = "v1,bm9wZQ== " + good; }),
       kTs, StandardSignature::kOk},
      {"other version", secret,
       with([&](StandardHeaders& c) { c.signature = "v2," + good.substr(3); }),
       kTs, StandardSignature::kBad},
      {"other ID", secret,
       with([](StandardHeaders& c) { c.id = "msg_p5jXN8AQM9LWM0D4loKWxJel"; }),
       kTs, StandardSignature::kBad},
      {"timestamp not a number", secret,
       with([](StandardHeaders& c) { c.timestamp = "1614265330.0"; }), kTs,
       StandardSignature::kStale},
      {"key not decoded", "MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", h, kTs,
       StandardSignature::kBad},
      {"whsec_ without Base64", "whsec_?", h, kTs, StandardSignature::kBad},
      {"no signature", secret,
       with([](StandardHeaders& c) { c.signature.reset(); }), kTs,
       StandardSignature::kIncomplete},
      {"no secret here", "", h, kTs, StandardSignature::kUnchecked},
      {"none", secret, StandardHeaders{}, kTs, StandardSignature::kAbsent},
  };
  for (const Case& c : cases) {
    // The body is the same for all rows; the name tells which one failed.
    EXPECT_EQ(CheckStandardSignature(c.secret, body, c.headers, c.now), c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace tools::receiver
