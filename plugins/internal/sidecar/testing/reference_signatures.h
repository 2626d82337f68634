#pragma once

// Signatures computed straight from libcrypto, as a receiver would check
// them, for the tests of the sidecar and of the layers above: the product's
// signing code is checked against these, never against itself.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace sidecar::test_support {

// The 32 bytes of HMAC-SHA256 of `message` keyed with `key`.
inline std::string ReceiverMac(const std::string& key,
                               const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// HMAC-SHA256 of `message` in lower-case hex: the X-Omrik-Signature value
// after "sha256=".
inline std::string ReceiverHmac(const std::string& key,
                                const std::string& message) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : ReceiverMac(key, message)) {
    hex.push_back(kDigits[b >> 4]);
    hex.push_back(kDigits[b & 0xf]);
  }
  return hex;
}

// "v1," and Base64 of HMAC-SHA256 of `message`: a Standard Webhooks
// signature when `message` is "<id>.<timestamp>.<body>".
inline std::string ReceiverStandardSignature(const std::string& key,
                                             const std::string& message) {
  const std::string mac = ReceiverMac(key, message);
  unsigned char text[64] = {};
  const int n = EVP_EncodeBlock(
      text, reinterpret_cast<const unsigned char*>(mac.data()),
      static_cast<int>(mac.size()));
  return "v1," + std::string(reinterpret_cast<const char*>(text), n);
}

}  // namespace sidecar::test_support
