#pragma once

#include <string>

#include "platform/error.h"
#include "platform/http_client.h"

namespace sidecar {

// How one request to the recorder or the webhook ended, for callers that act
// on the way it failed rather than on its text: retries, failure counts.
// Senders fill it when given one; the error they return is the same either
// way.
struct Outcome {
  enum class Kind {
    kNotSent,    // could not be built or sent at all; nothing went out
    kTransport,  // no whole answer: connect, TLS, reset, time-out, cancelled
    kAnswered,   // an answer arrived; `status` says which
  };
  Kind kind = Kind::kNotSent;
  int status = 0;          // kAnswered only
  std::string retryAfter{};  // kAnswered only: its Retry-After, trimmed, or empty
};

// Records in *out (when not null) how a Client::Do that returned `err` and
// `resp` ended.
void recordOutcome(const platform::Error& err, const platform::Response& resp,
                   Outcome* out);

}  // namespace sidecar
