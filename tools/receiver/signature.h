#pragma once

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

}  // namespace tools::receiver
