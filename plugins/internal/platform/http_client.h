#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_headers.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace platform {

// Takes the next piece of a streamed body; returns true to go on reading,
// false once it has all it needs.
using BodySink = std::function<bool(std::string_view piece)>;

// What Client::Do does with the response body.
struct BodyPolicy {
  enum class Mode { kDiscard, kStream };

  // Drain and drop up to 64 KiB, for at most 200 ms after the headers.
  static BodyPolicy Discard() { return BodyPolicy{}; }

  // Hand a 2xx answer's body to `sink` piece by piece as it arrives, at
  // most `max_bytes` in all; a sink that still wants more past that fails
  // the body. When the sink has enough, reading stops at once and the
  // connection is dropped unless the body had ended there. Any other
  // answer's body is discarded as Discard does.
  static BodyPolicy StreamOnSuccess(std::size_t max_bytes, BodySink sink) {
    return BodyPolicy{Mode::kStream, max_bytes, std::move(sink)};
  }

  Mode mode = Mode::kDiscard;
  std::size_t max_bytes = 64 * 1024;
  BodySink sink;
};

// One HTTP request: made by NewRequest, then headers and body policy are set
// by the caller before Client::Do.
class Request final {
 public:
  Request() = default;

  const std::string& method() const { return method_; }
  const URL& url() const { return url_; }
  const std::string& body() const { return body_; }
  const Context& context() const { return ctx_; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  const BodyPolicy& body_policy() const { return body_policy_; }
  void set_body_policy(BodyPolicy policy) { body_policy_ = policy; }

 private:
  friend Error NewRequest(const Context& ctx, std::string_view method,
                          std::string_view url, std::string body,
                          Request* req);

  std::string method_ = "GET";
  URL url_;
  std::string body_;
  Context ctx_ = Context::Background();
  Headers headers_;
  BodyPolicy body_policy_;
};

// Builds a request for `method` on `url` with `body` (sent with its length
// declared; empty for none), bound to `ctx`. Fails when the method is not an
// HTTP token or the URL text does not parse; the scheme and host are checked
// when the request is sent.
Error NewRequest(const Context& ctx, std::string_view method,
                 std::string_view url, std::string body, Request* req);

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
// against the system trust store; proxies as chosen by ProxyFor. No cookies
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
  struct Slot;

  Slot* SlotForThisThread();

  const ClientOptions options_;
  std::mutex mu_;
  // Guarded by mu_; each slot is used only by the thread it is keyed by.
  std::map<std::thread::id, std::unique_ptr<Slot>> slots_;
};

}  // namespace platform
