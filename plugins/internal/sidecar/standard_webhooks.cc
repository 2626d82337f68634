/*
 * Turns a secret into a key, a delivery ID into its header form, and key, ID, timestamp and body
 * into one signature text, with no shared state. StandardWebhookSignature hashes the ID as given,
 * so it needs the result of StandardWebhookID for header and hash to agree.
 */
#include "sidecar/standard_webhooks.h"

#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/hmac.h"

namespace sidecar {

namespace {
constexpr std::string_view kSecretPrefix = "whsec_";
}  // namespace

std::optional<std::string> StandardWebhookKey(std::string_view secret) {
  std::optional<std::string> key;
  if (secret.substr(0, kSecretPrefix.size()) == kSecretPrefix) {
    key = platform::Base64Decode(secret.substr(kSecretPrefix.size()));
  } else {
    key = std::string(secret);
  }
  if (key && key->empty()) key.reset();
  return key;
}

std::string StandardWebhookID(std::string_view deliveryID) {
  std::string id;
  id.reserve(deliveryID.size());
  for (char c : deliveryID) {
    // Unsigned, so 0xC3 compares above 0x7E and b >> 4 gives index 12, not a negative one.
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x21 && b <= 0x7E && b != '%') {
      id += c;
    } else {
      id += '%';
      id += platform::kUpperHexDigits[b >> 4];
      id += platform::kUpperHexDigits[b & 0x0F];
    }
  }
  return id;
}

std::string StandardWebhookSignature(std::string_view key, std::string_view id,
                                     std::int64_t timestamp,
                                     std::string_view body) {
  std::string message(id);
  message.append(".").append(std::to_string(timestamp)).append(".");
  message.append(body);
  return "v1," + platform::Base64Encode(platform::HmacSha256(key, message));
}

}  // namespace sidecar
