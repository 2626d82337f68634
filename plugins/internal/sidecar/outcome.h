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
    kTransport,  // no whole answer: connect, TLS, reset, time-out, cancelled,
                 // or a success whose body broke off
    kAnswered,   // an answer arrived; `status` says which
  };
  Kind kind = Kind::kNotSent;
  int status = 0;          // kAnswered only
  std::string retryAfter{};  // kAnswered only: its Retry-After, trimmed, or empty
};

// Sends `req` on `client`, or on the process-wide default client when it is
// null, and records in *out (when not null) how the request ended. The
// client's error comes back unchanged.
platform::Error sendRequest(platform::Client* client,
                            const platform::Request& req,
                            platform::Response* resp, Outcome* out);

}  // namespace sidecar
