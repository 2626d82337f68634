#include "platform/hmac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace platform {
namespace {

// An empty string_view may carry a null pointer, which HMAC() takes for
// "no key" rather than an empty one; always hand it a valid address.
const unsigned char* Bytes(std::string_view s) {
  static constexpr unsigned char kNothing = 0;
  return s.empty() ? &kNothing
                   : reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  const unsigned char* done =
      HMAC(EVP_sha256(), Bytes(key), static_cast<int>(key.size()),
           Bytes(message), message.size(), digest, &digest_len);
  // Fails only when OpenSSL cannot allocate; an empty text then matches no
  // real signature.
  if (done == nullptr) return std::string();
  std::string hex(2 * digest_len, '\0');
  for (unsigned int i = 0; i < digest_len; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace platform
