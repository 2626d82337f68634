#pragma once

// The HTTP client, over libcurl's multi interface.
//
// Design:
// - Concurrency. One Client is shared by threads that send at the same time.
//   libcurl cannot share one connection cache between threads that run
//   transfers concurrently (its share interface is safe for DNS and TLS
//   sessions only), so each calling thread gets its own slot in the client,
//   keyed by thread id: a multi handle that owns that thread's connection
//   pool, and one easy handle reused for every request of that thread.
//   Connections stay open between requests, so sequential requests from one
//   thread to one host travel over one TCP connection. A slot lives as long
//   as the client; a program with a fixed set of sending threads (ours has
//   two) keeps a fixed set of slots.
// - Redirects. The client follows them itself, hop by hop on the same
//   handles, so that each hop's proxy is chosen for that hop's host.
// - Cancellation. A request runs in a loop of curl_multi_perform and
//   curl_multi_poll. The poll is bounded by the earliest of the context's
//   deadline, the client's overall time-out and the discard grace, and a
//   cancellation of the context wakes it at once (curl_multi_wakeup from a
//   Context callback), so a request ends promptly whatever it is waiting for,
//   a name lookup included (its thread is left to end by itself).
// - Outcomes. Do fails only when no response was obtained (transport
//   failure, time-out or cancellation before the status arrived). Once the
//   final status line and headers arrived the call succeeds; a failure while
//   reading the body is then reported in Response::body_error.
// - Body policy, per request. A caller that reads the body asks for it up
//   to a bound. A caller that judges only the status (the default) gets the
//   body drained and dropped up to a small bound so the connection can be
//   reused; past that bound, or when the body has not ended shortly after
//   the headers, the connection is dropped and the status stands.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/proxy.h"
#include "platform/url.h"

namespace platform {

// "x-omrik-delivery-id" -> "X-Omrik-Delivery-Id": the first letter and each
// letter after a hyphen upper-case, the other letters lower-case.
std::string CanonicalHeaderName(std::string_view name);

// Request header fields, one value per name. Names are compared without
// regard to case and stored in canonical form. Names and values are checked
// when the request is sent (Client::Do), not here.
class Headers final {
 public:
  // Replaces every earlier value of `name`.
  void Set(std::string_view name, std::string_view value);
  // The value of `name`, or the empty text when it is not set.
  const std::string& Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Remove(std::string_view name);

  // (canonical name, value) pairs in the order the names were first set.
  const std::vector<std::pair<std::string, std::string>>& fields() const {
    return fields_;
  }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Takes the next piece of a streamed body; returns true to go on reading,
// false once it has all it needs.
using BodySink = std::function<bool(std::string_view piece)>;

// What Client::Do does with the response body.
struct BodyPolicy {
  enum class Mode { kDiscard, kRead, kStream };

  // Drain and drop up to 64 KiB, for at most 200 ms after the headers.
  static BodyPolicy Discard() { return BodyPolicy{}; }
  // Read the body into Response::body; past `max_bytes` the body fails.
  static BodyPolicy Read(std::size_t max_bytes) {
    return BodyPolicy{Mode::kRead, max_bytes, false, nullptr};
  }
  // Read the body of a 2xx answer as Read does; discard any other answer's
  // body as Discard does, for a caller that judges failures by status alone.
  static BodyPolicy ReadOnSuccess(std::size_t max_bytes) {
    return BodyPolicy{Mode::kRead, max_bytes, true, nullptr};
  }

  // Hand a 2xx answer's body to `sink` piece by piece as it arrives, at
  // most `max_bytes` in all; a sink that still wants more past that fails
  // the body. When the sink has enough, reading stops at once and the
  // connection is dropped unless the body had ended there. Any other
  // answer's body is discarded as Discard does.
  static BodyPolicy StreamOnSuccess(std::size_t max_bytes, BodySink sink) {
    return BodyPolicy{Mode::kStream, max_bytes, true, std::move(sink)};
  }

  Mode mode = Mode::kDiscard;
  std::size_t max_bytes = 64 * 1024;
  bool success_only = false;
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
  // The body, in BodyPolicy::kRead mode; empty in the other modes.
  std::string body;
  // kRead and kStream modes only: why the body could not be read whole, or
  // in kStream mode up to where the sink had enough (too large, cut off,
  // the client's time-out, or the context, whose kind it keeps).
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
// hop with its own proxy decision; an Authorization header that is dropped
// on the first hop to another host, port or scheme and not sent again on a
// later hop; a redirect's body drained as in BodyPolicy::Discard, the
// request's policy applying to the final answer; 30 s to connect, TLS
// handshake included; TCP
// keep-alive every 30 s; at most 100 idle connections per thread, 2 per
// host, closed after 90 s idle; HTTP/2 over TLS when the server offers it;
// server certificates verified against the system trust store; proxies as
// chosen by ProxyFor. No cookies are kept and no User-Agent is sent. The
// client writes Host, Content-Length and Transfer-Encoding itself and ignores
// header fields of those names set on the request.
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
  // the request's context is already done, the URL is not an absolute http
  // or https URL, or a header name is not an HTTP token or a value holds a
  // control character other than tab. Fails when no response was obtained:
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
