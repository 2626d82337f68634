/*
 * Checks the two signature schemes a delivery may carry and names the results for output. The
 * plain scheme signs the body alone and sends hex; the Standard Webhooks scheme signs ID,
 * timestamp and body together and sends Base64. Both settle the cases of a missing secret or
 * missing headers before computing any HMAC. StandardID gives the escaped ID that belongs in the
 * signed message. Nothing here keeps state, so results depend on the arguments alone, the current
 * time included.
 */
#include "receiver/signature.h"

#include "platform/base64.h"
#include "platform/hex.h"
#include "platform/hmac.h"
#include "platform/text.h"

namespace tools::receiver {

Signature CheckSignature(std::string_view secret, std::string_view body,
                         const std::optional<std::string>& header) {
  // Settled first, since an HMAC made with an empty key would prove nothing about the sender.
  if (secret.empty()) {
    return header ? Signature::kUnchecked : Signature::kUnsigned;
  }
  if (!header) return Signature::kMissing;
  // The prefix is part of the comparison, so bare hex or "SHA256=" is kBad, as is a header sent
  // empty.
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
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new enumerator is left out.
  return "?";
}

StandardSignature CheckStandardSignature(std::string_view secret,
                                         std::string_view body,
                                         const StandardHeaders& headers,
                                         std::int64_t now_s) {
  const int present = (headers.id ? 1 : 0) + (headers.timestamp ? 1 : 0) +
                      (headers.signature ? 1 : 0);
  // The order decides overlapping cases: with no secret, a request with just one of the headers is
  // kUnchecked, not kIncomplete. Past these three lines all the headers are present and may be
  // dereferenced.
  if (present == 0) return StandardSignature::kAbsent;
  if (secret.empty()) return StandardSignature::kUnchecked;
  if (present != 3) return StandardSignature::kIncomplete;
  const std::optional<std::int64_t> ts =
      platform::ParseInt64(*headers.timestamp);
  // Both limits are inclusive: at now_s 1000, timestamps 700 to 1300 pass while 699 and 1301 are
  // stale. This comes before the HMAC, so an old request with a wrong signature is reported as
  // stale.
  if (!ts || *ts < now_s - kStandardToleranceSeconds ||
      *ts > now_s + kStandardToleranceSeconds) {
    return StandardSignature::kStale;
  }
  std::optional<std::string> key;
  constexpr std::string_view kPrefix = "whsec_";
  if (secret.substr(0, kPrefix.size()) == kPrefix) {
    key = platform::Base64Decode(secret.substr(kPrefix.size()));
  } else {
    key = std::string(secret);
  }
  // Base64 that does not decode, or decodes to nothing, leaves no usable key.
  if (!key || key->empty()) return StandardSignature::kBad;
  std::string message = *headers.id;
  // Uses the timestamp's text as received, not the parsed number, because the sender signed those
  // exact bytes.
  message.append(".").append(*headers.timestamp).append(".").append(body);
  const std::string want =
      "v1," + platform::Base64Encode(platform::HmacSha256(*key, message));
  bool ok = false;
  std::string_view rest = *headers.signature;
  // An entry of another version, such as "v2,...", or an empty one between two spaces simply fails
  // to match.
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // Every entry is compared, so the time taken says nothing of which one
    // matched.
    ok = platform::ConstantTimeEqual(rest.substr(0, space), want) || ok;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return ok ? StandardSignature::kOk : StandardSignature::kBad;
}

std::string StandardID(std::string_view delivery_id) {
  std::string out;
  for (char c : delivery_id) {
    // Where char is signed, a byte such as 0xC3 would be negative and index before the digit
    // table. It comes out as "%C3", a space as "%20". Escaping twice is not harmless: "%20" would
    // become "%2520", so the input must be the decoded ID.
    const auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b < 0x7F && b != '%') {
      out += c;
    } else {
      out += '%';
      out += platform::kUpperHexDigits[b >> 4];
      out += platform::kUpperHexDigits[b & 15];
    }
  }
  return out;
}

const char* StandardSignatureName(StandardSignature s) {
  switch (s) {
    case StandardSignature::kAbsent:
      return "absent";
    case StandardSignature::kUnchecked:
      return "unchecked";
    case StandardSignature::kOk:
      return "ok";
    case StandardSignature::kIncomplete:
      return "incomplete";
    case StandardSignature::kStale:
      return "stale";
    case StandardSignature::kBad:
      return "bad";
  }
  return "?";
}

}  // namespace tools::receiver
