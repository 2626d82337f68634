/*
 * Checks the HMAC-SHA256 and SHA-256 helpers against fixed vectors and against libcrypto's
 * one-shot HMAC, and the constant-time comparison against pairs that differ in content or length.
 * The fixed vectors pin the exact output, while the sweep over key lengths covers the padding and
 * key-hashing branches between them. NUL bytes get their own cases, because keys and messages are
 * counted texts and not C strings.
 */
#include "platform/hmac.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace platform {
namespace {

// The key and message are std::string so that they can hold arbitrary bytes; name only labels a
// failure.
struct HmacCase {
  const char* name;
  std::string key;
  std::string message;
  const char* want;
};

// Both ends are included: Bytes(0x01, 0x19) gives 25 bytes.
std::string Bytes(unsigned char from, unsigned char to) {
  std::string s;
  // The counter is wider than a byte, so the loop would end even with `to` at 255, where an
  // unsigned char would wrap to 0.
  for (unsigned c = from; c <= to; ++c) s.push_back(static_cast<char>(c));
  return s;
}

TEST(HmacSha256HexTest, KnownVectors) {
  const HmacCase cases[] = {
      // RFC 4231, SHA-256 outputs.
      {"rfc4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"rfc4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"rfc4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"rfc4231 case 4", Bytes(0x01, 0x19), std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"rfc4231 case 6 (key longer than a block)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"rfc4231 case 7 (key and data longer than a block)",
       std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than "
       "block-size data. The key needs to be hashed before being used by the "
       "HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"webhook example", "It's a Secret to Everybody", "Hello, World!",
       "757107ea0eb2509fc211221cce984b8a37570b6d7586c22c46f4379c8b043e17"},
      {"empty key and message", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"empty key", "", "Hello, World!",
       "2bbcfa9524f3218c7a34b30e6936f8b1a4516cb097f1a85a1c7d98b5977ec769"},
      {"key of one space is not trimmed", " ", "Hello, World!",
       "32c26866a95ba2351872780a2def18864f6229d0d5e1fd63b3d56ee6cedf828a"},
  };
  // The 131-byte keys exceed the 64-byte block and so take the branch that hashes the key first;
  // the shorter ones are padded with zeros.
  for (const HmacCase& c : cases) {
    EXPECT_EQ(HmacSha256Hex(c.key, c.message), c.want) << c.name;
  }
}

TEST(HmacSha256Test, DigestBytesAreTheHexDigits) {
  const std::string digest = HmacSha256("Jefe", "what do ya want for nothing?");
  // Stops the test here if the size is wrong; an empty string would mean that the computation
  // failed.
  ASSERT_EQ(digest.size(), 32u);
  std::string hex;
  // Reading the bytes as unsigned keeps b >> 4 within 0 to 15, a valid index into the digits.
  for (unsigned char b : digest) {
    hex.push_back("0123456789abcdef"[b >> 4]);
    hex.push_back("0123456789abcdef"[b & 15]);
  }
  EXPECT_EQ(hex,
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(HmacSha256HexTest, KeyAndMessageMayHoldNulBytes) {
  // The explicit length keeps the NUL and what follows; built from the literal alone, the key
  // would be just "a".
  const std::string key("a\0b", 3);
  const std::string message("x\0y", 3);
  // The two keys agree up to the NUL, so equal results would mean that the key was cut there. The
  // next check does the same for the message.
  EXPECT_NE(HmacSha256Hex(key, message), HmacSha256Hex("a", message));
  EXPECT_NE(HmacSha256Hex(key, message), HmacSha256Hex(key, "x"));
}

// Every key length around the block size (64) and the long-key rule,
// against libcrypto's own one-shot HMAC.
TEST(HmacSha256HexTest, AgreesWithLibcryptoForEveryKeyLength) {
  // The range runs through the empty key, 63, 64 and 65 around the block size, and on past two
  // blocks at 128.
  for (std::size_t n = 0; n <= 130; ++n) {
    std::string key(n, '\0');
    // Varies the bytes with both position and length: for n = 3 they are 3, 10 and 17. Larger sums
    // keep only their low eight bits, so high and zero bytes occur as well.
    for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<char>(i * 7 + n);
    const std::string message = "message of key length " + std::to_string(n);
    unsigned char digest[32];
    unsigned int len = 0;
    const unsigned char nothing = 0;
    // An empty key is passed as the address of a real byte with length 0, so the pointer is valid
    // though no key byte is used.
    HMAC(EVP_sha256(), n ? static_cast<const void*>(key.data()) : &nothing,
         static_cast<int>(n),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
         digest, &len);
    std::string want;
    for (unsigned char b : digest) {
      want.push_back("0123456789abcdef"[b >> 4]);
      want.push_back("0123456789abcdef"[b & 15]);
    }
    EXPECT_EQ(HmacSha256Hex(key, message), want) << "key length " << n;
  }
}

TEST(ConstantTimeEqualTest, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("sha256=ab", "sha256=ab"));
  // The pairs differ in the last byte here and in the first byte on the next line, so a comparison
  // that skipped either end would fail.
  EXPECT_FALSE(ConstantTimeEqual("sha256=ab", "sha256=ac"));
  EXPECT_FALSE(ConstantTimeEqual("xbc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("", "a"));
  // The view is two bytes long, NUL included, so the lengths differ although both would look equal
  // as C strings.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0", 2), "a"));
}

// The published SHA-256 vectors: the empty text, "abc" and a text with a
// NUL byte (hashed whole, not cut at it).
TEST(Sha256HexTest, KnownVectors) {
  EXPECT_EQ(Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Hashing only up to the NUL would make both sides the digest of "a".
  EXPECT_NE(Sha256Hex(std::string("a\0b", 3)), Sha256Hex("a"));
}

}  // namespace
}  // namespace platform
