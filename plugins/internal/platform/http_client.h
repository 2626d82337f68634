#pragma once

#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/context.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/http_request.h"

namespace platform {

struct HopHandles;

// The outcome of a request that obtained a response.
struct Response {
  int status = 0;
  // The answer's first Retry-After field as sent, trimmed; empty without one.
  std::string retry_after;
  // kStream mode only: why the body could not be read whole, or up to where
  // the sink had enough (too large, cut off, the client's time-out, or the
  // context, whose kind it keeps).
  Error body_error;
};

struct ClientOptions {
  // Overall limit per request, covering connecting, redirects, sending and
  // reading the whole body; zero for none.
  SteadyClock::duration timeout{0};
  // Where the proxy settings are read (see ProxyFor).
  EnvLookup env = GetEnv;
};

// An HTTP/1.1 and HTTP/2 client. Safe for concurrent use.
//
// On every request: at most 10 redirects, to http or https URLs only (a
// POST becomes a GET without body after 301, 302 and 303 and is repeated as
// it was after 307 and 308; any other method is repeated as it was), each
// hop with its own proxy decision; the Authorization header sent only on
// hops to the scheme, host and port of the request's own URL; a redirect's
// body drained as in BodyPolicy::Discard, the request's policy applying to
// the final answer; 30 s to connect, TLS handshake included; TCP keep-alive
// every 30 s; connections kept per calling thread and reused by its later
// requests, at most 100 idle per thread, 2 per host, closed after 90 s idle;
// HTTP/2 over TLS when the server offers it; server certificates verified
// against the system trust store; proxies as chosen by ProxyFor; name
// lookups bounded process-wide and per request host (kMaxNameLookups and
// kMaxPeerNameLookups, see http_handles.h), a request that would start one
// more failing at once (kLookupRefused), nothing sent. No cookies
// are kept and no User-Agent is sent. The client writes Host, Content-Length
// and Transfer-Encoding itself and ignores header fields of those names set
// on the request.
class Client final {
 public:
  explicit Client(ClientOptions options = ClientOptions());
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The process-wide client without an overall time-out, for senders that
  // were given no client. Never destroyed.
  static Client& Default();

  // Sends `req` and waits for the response. Fails, with nothing sent, when
  // the request's context is already done, or (kInvalidRequest) the URL is
  // not an absolute http or https URL, or a header name is not an HTTP token
  // or a value holds a control character other than tab. Fails when no response was obtained:
  // the error names the method and the URL (without password) and then the
  // cause; after a cancellation or a passed deadline it wraps the context's
  // error. No header value appears in an error.
  Error Do(const Request& req, Response* resp);

 private:
  // The calling thread's handles; null after a hop left them to a name
  // lookup that still runs, until Do makes new ones.
  std::unique_ptr<HopHandles>* SlotForThisThread();

  const ClientOptions options_;
  std::mutex mu_;
  // The map is guarded by mu_; each slot is used only by the thread it is
  // keyed by.
  std::map<std::thread::id, std::unique_ptr<HopHandles>> slots_;
};

}  // namespace platform
