#include "sidecar/outcome.h"

#include "sidecar/status.h"

namespace sidecar {

platform::Error sendRequest(platform::Client* client,
                            const platform::Request& req,
                            platform::Response* resp, Outcome* out) {
  platform::Client& sender =
      client != nullptr ? *client : platform::Client::Default();
  const platform::Error err = sender.Do(req, resp);
  if (out == nullptr) return err;
  *out = Outcome();
  if (err) {
    out->kind = err.Is(platform::ErrorKind::kInvalidRequest)
                    ? Outcome::Kind::kNotSent
                    : Outcome::Kind::kTransport;
    return err;
  }
  // A success whose body broke off is no whole answer: worth retrying like
  // a dropped connection, and counted as one.
  if (resp->body_error && isSuccess(resp->status)) {
    out->kind = Outcome::Kind::kTransport;
    return err;
  }
  out->kind = Outcome::Kind::kAnswered;
  out->status = resp->status;
  out->retryAfter = resp->retry_after;
  return err;
}

}  // namespace sidecar
