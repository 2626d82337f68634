#include "platform/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace platform {
namespace {

TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string bytes;
    const char* text;
  };
  const Case cases[] = {
      // RFC 4648, section 10.
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      // Both characters that differ from the URL-safe alphabet, and bytes
      // above 0x7F.
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0\0\0", 3), "AAAA"},
      {"\xff", "/w=="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    EXPECT_EQ(Base64Decode(c.text), std::optional<std::string>(c.bytes))
        << c.text;
  }
}

TEST(Base64Test, EveryLengthAndByteRoundTrips) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = Base64Encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(text), std::optional<std::string>(bytes)) << n;
    bytes.push_back(static_cast<char>(n * 37 + 11));
  }
}

TEST(Base64Test, DecodeRefusesAnythingButTheCanonicalForm) {
  const char* cases[] = {
      "Zg",         // padding left out
      "Zg=",        // padding cut short
      "Zm9",        // length not a multiple of four
      "Zg===",      // too much padding
      "====",       // padding alone
      "Z===",       // one character cannot carry a byte
      "Zg==Zm8=",   // padding before the end
      "Zm=v",       // padding inside a group
      "Zh==",       // unused bits set in a one-byte group
      "Zm9=",       // unused bits set in a two-byte group
      "Zm9v\n",     // line break
      " Zm9v",      // white space
      "Zm 9v",
      "Zm9v-_AA",   // the URL-safe alphabet
      ("Zm9v\xC3\xA9" "AA"),
  };
  for (const char* text : cases) {
    EXPECT_EQ(Base64Decode(text), std::nullopt) << text;
  }
  EXPECT_EQ(Base64Decode(std::string_view("Zm\09v", 5)), std::nullopt);
}

}  // namespace
}  // namespace platform
