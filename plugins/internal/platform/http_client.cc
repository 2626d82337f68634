// The client over libcurl's multi interface.
//
// Threads and slots: libcurl cannot share one connection cache between
// threads that run transfers at the same time, so each calling thread gets
// a slot, keyed by thread id: a multi handle owning that thread's
// connections and one easy handle reused for every request. A slot lives as
// long as the client; our fixed set of sending threads keeps a fixed set.
//
// Cancellation: a hop runs curl_multi_perform and curl_multi_poll in a loop
// (RunHop). The poll is bounded by the earliest of the context's deadline,
// the client's time-out and the discard grace, and a cancellation wakes it
// at once through curl_multi_wakeup from a Context callback, a name lookup
// included (its thread is left to end by itself).
//
// Outcomes: Do fails only when no status arrived; once it has, a failure
// while reading the body goes to Response::body_error.
//
// Body policies: a status-only answer's body is drained, so the connection
// can be reused, until a small bound or a short grace after the headers;
// past either the connection is dropped and the status stands.
//
// Redirects: followed here, hop by hop on the same handles, so that each
// hop gets the proxy its own host calls for.

#include "platform/http_client.h"

#include <curl/curl.h>

#include <optional>

#include "platform/http_hop.h"
#include "platform/http_redirect.h"

namespace platform {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kMaxConnections = 100;
constexpr long kMaxHostConnections = 2;

Error CheckURL(const URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::Msg("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (url.Hostname().empty()) return Error::Msg("no host in request URL");
  return Error();
}

// `err`, marked as a request that cannot be sent.
Error Invalid(const Error& err) {
  return Error::Msg(err.message(), ErrorKind::kInvalidRequest);
}

void GlobalInit() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

}  // namespace

Error NewRequest(const Context& ctx, std::string_view method,
                 std::string_view url, std::string body, Request* req) {
  if (!IsToken(method)) return Error::Msg("invalid method");
  URL parsed;
  if (Error err = ParseURL(url, &parsed)) return err;
  *req = Request();
  req->method_.assign(method);
  req->url_ = std::move(parsed);
  req->body_ = std::move(body);
  req->ctx_ = ctx;
  return Error();
}

struct Client::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  char error_text[CURL_ERROR_SIZE] = {};

  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
}

Client::~Client() = default;

Client& Client::Default() {
  static Client* const kDefault = new Client();
  return *kDefault;
}

Client::Slot* Client::SlotForThisThread() {
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<Slot>& slot = slots_[std::this_thread::get_id()];
  if (slot == nullptr) {
    auto fresh = std::make_unique<Slot>();
    fresh->multi = curl_multi_init();
    fresh->easy = curl_easy_init();
    if (fresh->multi == nullptr || fresh->easy == nullptr) return nullptr;
    curl_multi_setopt(fresh->multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    curl_multi_setopt(fresh->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      kMaxHostConnections);
    slot = std::move(fresh);
  }
  return slot.get();
}

Error Client::Do(const Request& req, Response* resp) {
  *resp = Response();
  const std::string what = req.method() + " " + req.url().Redacted();
  const Context& ctx = req.context();
  if (Error err = ctx.Err()) return Error::Wrap(what, err);
  if (Error err = CheckURL(req.url())) return Error::Wrap(what, Invalid(err));
  if (Error err = CheckHeaders(req.headers())) {
    return Error::Wrap(what, Invalid(err));
  }

  Slot* slot = SlotForThisThread();
  if (slot == nullptr) return Error::Wrap(what, Error::Msg("out of memory"));

  // One deadline for every hop.
  std::optional<SteadyClock::time_point> deadline;
  if (options_.timeout > SteadyClock::duration::zero()) {
    deadline = SteadyClock::now() + options_.timeout;
  }
  Hop hop{req.method(), req.url()};
  for (long redirects = 0;; ++redirects) {
    Exchange ex;
    RunHop(slot->multi, slot->easy, slot->error_text, req, hop, options_.env,
           deadline, options_.timeout, &ex);
    if (!ex.headers) return Error::Wrap(what, ex.cause);
    if (!ex.redirect) {
      resp->status = static_cast<int>(ex.status);
      resp->retry_after = std::move(ex.retry_after);
      // The status arrived; only the body can have failed.
      if (ex.cause && ex.policy.mode != BodyPolicy::Mode::kDiscard) {
        resp->body_error = Error::Wrap(what + ": read body", ex.cause);
      }
      return Error();
    }
    // A redirect: its body was only drained, so a failure there matters
    // only when the request itself has ended.
    if (ex.interrupted) return Error::Wrap(what, ex.cause);
    if (redirects == kMaxRedirects) {
      return Error::Wrap(what, Error::Msg("stopped after " +
                                          std::to_string(kMaxRedirects) +
                                          " redirects"));
    }
    URL next;
    Error err = ex.location.empty() ? Error::Msg("invalid Location")
                                    : ParseURL(ex.location, &next);
    if (!err) err = CheckURL(next);
    if (err) return Error::Wrap(what, Error::Wrap("redirect", err));
    hop = Redirected(hop, std::move(next), ex.status, req.url());
  }
}

}  // namespace platform
