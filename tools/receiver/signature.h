#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tools::receiver {

enum class Signature {
  kUnsigned,   // no secret here and no signature on the request
  kUnchecked,  // no secret here, but the request carries a signature
  kOk,
  kMissing,  // a secret is set but the request has no signature
  kBad,
};

// Checks `header`, the X-Omrik-Signature value if any, against
// "sha256=" + hex HMAC-SHA256 of `body` keyed with `secret`, in time that
// does not depend on where they differ. An empty secret checks nothing.
Signature CheckSignature(std::string_view secret, std::string_view body,
                         const std::optional<std::string>& header);

// "ok", "bad", "missing", "unsigned" or "unchecked".
const char* SignatureName(Signature s);

// The Standard Webhooks headers of one request, when present.
struct StandardHeaders {
  std::optional<std::string> id;         // webhook-id
  std::optional<std::string> timestamp;  // webhook-timestamp
  std::optional<std::string> signature;  // webhook-signature
};

enum class StandardSignature {
  kAbsent,      // none of the three headers
  kUnchecked,   // present, but no secret here
  kOk,
  kIncomplete,  // some of the three headers but not all
  kStale,       // the timestamp is not a number or over 5 minutes from now
  kBad,
};

// How far a webhook-timestamp may be from the receiver's clock.
inline constexpr std::int64_t kStandardToleranceSeconds = 5 * 60;

// Checks the Standard Webhooks headers against `secret` as the convention's
// libraries do: the key is the Base64 after "whsec_", or else the secret's
// bytes; one of the space-separated "v1,<Base64>" entries must equal the
// HMAC-SHA256 of "<webhook-id>.<webhook-timestamp>.<body>", compared in
// time that does not depend on where they differ; and the timestamp must
// lie within kStandardToleranceSeconds of `now_s` (Unix seconds).
StandardSignature CheckStandardSignature(std::string_view secret,
                                         std::string_view body,
                                         const StandardHeaders& headers,
                                         std::int64_t now_s);

// The form a delivery ID takes in webhook-id: every byte outside 0x21 to
// 0x7E, and "%", as "%" and two upper-case hex digits.
std::string StandardID(std::string_view delivery_id);

// "ok", "bad", "stale", "incomplete", "unchecked" or "absent".
const char* StandardSignatureName(StandardSignature s);

}  // namespace tools::receiver
