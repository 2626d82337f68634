#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The Standard Webhooks signature (version 1.0.0 of that convention): the
// headers webhook-id, webhook-timestamp and webhook-signature, which
// receivers check with the maintained libraries of the convention.

namespace sidecar {

// The signing key for a secret as configured. A secret written "whsec_"
// followed by standard Base64 is decoded; any other secret is the key byte
// for byte. No value when the secret starts with "whsec_" and the rest is
// not canonical padded Base64, or when the key would be empty. The key is as
// secret as the secret.
std::optional<std::string> StandardWebhookKey(std::string_view secret);

// The delivery ID as it travels in webhook-id: every byte outside 0x21 to
// 0x7E, and "%" itself, as "%" and two upper-case hex digits; all other
// bytes as they are. Printable ASCII IDs are unchanged, and two IDs never
// share a form. The libraries read a header value as text and re-encode
// other bytes before hashing, so the raw ID would not verify.
std::string StandardWebhookID(std::string_view deliveryID);

// "v1," and the standard Base64 of HMAC-SHA256, keyed with `key`, over
// "<id>.<timestamp>.<body>", the timestamp in decimal Unix seconds.
std::string StandardWebhookSignature(std::string_view key, std::string_view id,
                                     std::int64_t timestamp,
                                     std::string_view body);

}  // namespace sidecar
