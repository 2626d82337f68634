/*
 * Checks key derivation, ID escaping and signing, each against fixed tables. Signatures are
 * compared both with a constant and with a second computation that joins id, timestamp and body
 * itself, so an error in the message layout shows up as a mismatch.
 */
#include "sidecar/standard_webhooks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sidecar/testing/reference_signatures.h"

namespace sidecar {
namespace {

using test_support::ReceiverStandardSignature;

// As a receiver would compute it, straight from libcrypto.
std::string ReceiverSignature(const std::string& key, const std::string& id,
                              const std::string& timestamp,
                              const std::string& body) {
  return ReceiverStandardSignature(key, id + "." + timestamp + "." + body);
}

TEST(StandardWebhooksTest, PublishedVector) {
  const std::optional<std::string> key =
      StandardWebhookKey("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
  // Stops the test here when there is no key, since the next lines dereference it.
  ASSERT_TRUE(key);
  // 32 Base64 characters of 6 bits each make 192 bits, or 24 bytes.
  EXPECT_EQ(key->size(), 24u);
  EXPECT_EQ(StandardWebhookSignature(*key, "msg_p5jXN8AQM9LWM0D4loKWxJek",
                                     1614265330, R"({"test": 2432232314})"),
            "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

TEST(StandardWebhooksTest, SignatureAgreesWithLibcrypto) {
  struct Case {
    std::string key;
    std::string id;
    std::int64_t timestamp;
    std::string body;
  };
  // The explicit length 4 keeps the leading zero byte in the key. A key of 100 bytes exceeds the
  // 64-byte block of SHA-256, so HMAC hashes it first, and -1 checks that the sign reaches the
  // message.
  const Case cases[] = {
      {"It's a Secret to Everybody", "cam-1:evt-42", 1765830067, "{}"},
      {std::string("\0\xff k", 4), "c%C3%A9:%25", 0, "\xE2\x80\xA8"},
      {std::string(100, 'k'), "x", -1, std::string(5000, 'b')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandardWebhookSignature(c.key, c.id, c.timestamp, c.body),
              ReceiverSignature(c.key, c.id, std::to_string(c.timestamp),
                                c.body))
        << c.id;
  }
}

TEST(StandardWebhooksTest, KeyFromSecret) {
  struct Case {
    std::string secret;
    std::optional<std::string> want;
  };
  // Only the exact lower-case prefix at the very start selects decoding. "c2VjcmU" lacks its
  // padding, and '-' and '_' are outside the standard Base64 alphabet.
  const Case cases[] = {
      {"whsec_c2VjcmV0", "secret"},
      {"whsec_AP8=", std::string("\0\xff", 2)},
      // Any other secret is the key byte for byte.
      {"secret", "secret"},
      {" s3cr\xE2\x82\xAC" "t ", " s3cr\xE2\x82\xAC" "t "},
      {"WHSEC_c2VjcmV0", "WHSEC_c2VjcmV0"},
      {" whsec_c2VjcmV0", " whsec_c2VjcmV0"},
      {"whsec", "whsec"},
      // The prefix promises Base64, and nothing empty signs.
      {"whsec_", std::nullopt},
      {"whsec_c2VjcmV0 ", std::nullopt},
      {"whsec_c2VjcmU", std::nullopt},
      {"whsec_c2Vj-mV0", std::nullopt},
      {"whsec_whsec_c2VjcmV0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandardWebhookKey(c.secret), c.want) << c.secret;
  }
}

TEST(StandardWebhooksTest, IDKeepsPrintableASCIIAndEscapesTheRest) {
  struct Case {
    std::string id;
    const char* want;
  };
  // Escaping is not idempotent: "%25" becomes "%2525", so an ID must be escaped exactly once.
  const Case cases[] = {
      {"cam-1:evt-42", "cam-1:evt-42"},
      {"!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~", "!\"#$&'()*+,-./:;<=>?@[\\]^_`{|}~"},
      {"100%", "100%25"},
      {"%25", "%2525"},
      {"a b", "a%20b"},
      {"S\xC3\xBC" "d", "S%C3%BCd"},
      {"\xF0\x9F\x8E\xA5", "%F0%9F%8E%A5"},
      {"\t\r\n\x01\x7F", "%09%0D%0A%01%7F"},
      {std::string("a\0b", 3), "a%00b"},
      {"\xff", "%FF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandardWebhookID(c.id), c.want);
  }
}

}  // namespace
}  // namespace sidecar
