#pragma once

// Signatures computed straight from libcrypto, as a receiver would check
// them, for the sidecar tests: the product's signing code is checked against
// these, never against itself.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace sidecar::test_support {

// "v1," and Base64 of HMAC-SHA256 of `message`: a Standard Webhooks
// signature when `message` is "<id>.<timestamp>.<body>".
inline std::string ReceiverStandardSignature(const std::string& key,
                                             const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       mac, &len);
  unsigned char text[64] = {};
  const int n = EVP_EncodeBlock(text, mac, static_cast<int>(len));
  return "v1," + std::string(reinterpret_cast<const char*>(text), n);
}

}  // namespace sidecar::test_support
