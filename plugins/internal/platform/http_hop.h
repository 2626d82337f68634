#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/url.h"

namespace platform {

// One exchange of a request: the first, or one after a redirect.
struct Hop {
  std::string method;
  URL url;
  bool with_body = true;  // the request's body is sent
  bool with_auth = true;  // the Authorization header is sent
};

// The port a connection to `url` goes to: its own, or its scheme's.
int EffectivePort(const URL& url);

// What one hop obtained.
struct Exchange {
  // Why no whole answer was obtained; none when it was.
  Error cause;
  // The cause is the context or the client's time-out.
  bool interrupted = false;
  // The status line and headers arrived.
  bool headers = false;
  long status = 0;
  // Its first Retry-After field, trimmed.
  std::string retry_after;
  // The answer is a redirect, to `location` (absolute; empty when the
  // Location field names no URL).
  bool redirect = false;
  std::string location;
  // The body policy that applied to this answer: the request's, or Discard
  // for a redirect or a failure the request's policy does not read.
  BodyPolicy policy;
};

// Runs `hop` of `req` on one thread's handles (`error_text` has room for
// CURL_ERROR_SIZE bytes) and fills `*out`. The hop's proxy is chosen from
// `env`. `deadline` is the client's overall one, shared by every hop;
// `timeout` is its length, for the error text.
void RunHop(CURLM* multi, CURL* easy, char* error_text, const Request& req,
            const Hop& hop, const EnvLookup& env,
            std::optional<SteadyClock::time_point> deadline,
            SteadyClock::duration timeout, Exchange* out);

}  // namespace platform
