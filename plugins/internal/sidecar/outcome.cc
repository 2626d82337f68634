#include "sidecar/outcome.h"

namespace sidecar {

void recordOutcome(const platform::Error& err, const platform::Response& resp,
                   Outcome* out) {
  if (out == nullptr) return;
  *out = Outcome();
  if (err) {
    out->kind = err.Is(platform::ErrorKind::kInvalidRequest)
                    ? Outcome::Kind::kNotSent
                    : Outcome::Kind::kTransport;
    return;
  }
  out->kind = Outcome::Kind::kAnswered;
  out->status = resp.status;
  out->retryAfter = resp.retry_after;
}

}  // namespace sidecar
