#include "receiver/signature.h"

#include "platform/hmac.h"

namespace tools::receiver {

Signature CheckSignature(std::string_view secret, std::string_view body,
                         const std::optional<std::string>& header) {
  if (secret.empty()) {
    return header ? Signature::kUnchecked : Signature::kUnsigned;
  }
  if (!header) return Signature::kMissing;
  const std::string want = "sha256=" + platform::HmacSha256Hex(secret, body);
  return platform::ConstantTimeEqual(*header, want) ? Signature::kOk
                                                    : Signature::kBad;
}

const char* SignatureName(Signature s) {
  switch (s) {
    case Signature::kUnsigned:
      return "unsigned";
    case Signature::kUnchecked:
      return "unchecked";
    case Signature::kOk:
      return "ok";
    case Signature::kMissing:
      return "missing";
    case Signature::kBad:
      return "bad";
  }
  return "?";
}

}  // namespace tools::receiver
