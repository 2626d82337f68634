#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_handles.h"
#include "platform/http_request.h"
#include "platform/url.h"

namespace platform {

// One exchange of a request: the first, or one after a redirect.
struct Hop {
  std::string method;
  URL url;
  bool with_body = true;  // the request's body is sent
  bool with_auth = true;  // the Authorization header is sent
};

// What RunHop needs for one hop.
struct HopInput {
  const Request& req;
  const Hop& hop;
  // Where the hop's proxy settings are read.
  const EnvLookup& env;
  // The client's overall deadline, shared by every hop, and its length for
  // the error text.
  std::optional<SteadyClock::time_point> deadline;
  SteadyClock::duration timeout;
  // The calling thread's handles. Left null when the hop ends while its
  // name lookup still runs: the handles then wait for the lookup elsewhere.
  std::unique_ptr<HopHandles>& handles;
};

// What one hop obtained.
struct Exchange {
  // Why no whole answer was obtained; none when it was.
  Error cause;
  // The cause is the context or the client's time-out.
  bool interrupted = false;
  // The status line and headers arrived.
  bool headers = false;
  long status = 0;
  // The answer's first Location field, trimmed, as sent.
  std::optional<std::string> location;
  // The answer's first Retry-After field, trimmed, as sent.
  std::string retry_after;
  // The body policy that applied: the request's, or Discard once an answer
  // other than 2xx arrived.
  BodyPolicy policy;
};

// Runs one hop on the calling thread's handles and fills `*out`; the hop's
// proxy is chosen from `in.env`. A hop that would start a name lookup
// beyond kMaxNameLookups, or beyond its request host's kMaxPeerNameLookups,
// fails at once (kLookupRefused), naming the host.
void RunHop(const HopInput& in, Exchange* out);

}  // namespace platform
