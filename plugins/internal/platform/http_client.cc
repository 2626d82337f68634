// The client over libcurl's multi interface.
//
// Threads and slots: libcurl cannot share one connection cache between
// threads that run transfers at the same time, so each calling thread gets
// a slot, keyed by thread id: a multi handle owning that thread's
// connections and one easy handle reused for every request. A slot lives as
// long as the client (unless a hop leaves it to a name lookup, below); our
// fixed set of sending threads keeps a fixed set.
//
// Cancellation: a hop runs curl_multi_perform and curl_multi_poll in a loop
// (RunHop). The poll is bounded by the earliest of the context's deadline,
// the client's time-out and the discard grace, and a cancellation wakes it
// at once through curl_multi_wakeup from a Context callback, a name lookup
// included: a hop that ends while its lookup runs leaves this thread's
// handles to wait for the lookup elsewhere (FreeAfterLookup), and the
// thread gets new ones. Lookups are bounded process-wide, so hung lookups
// cannot pile up threads and descriptors, and per request host, so that one
// host's hung lookups leave room for the others.
//
// Outcomes: Do fails only when no status arrived; once it has, a failure
// while reading the body goes to Response::body_error.
//
// Body policies: a status-only answer's body is drained, so the connection
// can be reused, until a small bound or a short grace after the headers;
// past either the connection is dropped and the status stands.
//
// Redirects: followed here, hop by hop on the same handles, so that each
// hop gets the proxy its own host calls for. The hop reports the status and
// the raw Location; the redirect rules decide the next hop.

#include "platform/http_client.h"

#include <curl/curl.h>

#include <optional>

#include "platform/http_handles.h"
#include "platform/http_hop.h"
#include "platform/http_redirect.h"

namespace platform {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kMaxConnections = 100;
constexpr long kMaxHostConnections = 2;

// `err`, marked as a request that cannot be sent.
Error Invalid(const Error& err) {
  return Error::Msg(err.message(), ErrorKind::kInvalidRequest);
}

void GlobalInit() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
}

Client::~Client() = default;

Client& Client::Default() {
  static Client* const kDefault = new Client();
  return *kDefault;
}

std::unique_ptr<HopHandles>* Client::SlotForThisThread() {
  std::lock_guard<std::mutex> lock(mu_);
  std::unique_ptr<HopHandles>& slot = slots_[std::this_thread::get_id()];
  if (slot == nullptr) {
    auto fresh = std::make_unique<HopHandles>();
    fresh->multi = curl_multi_init();
    fresh->easy = curl_easy_init();
    if (fresh->multi == nullptr || fresh->easy == nullptr) return &slot;
    curl_multi_setopt(fresh->multi, CURLMOPT_MAXCONNECTS, kMaxConnections);
    curl_multi_setopt(fresh->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                      kMaxHostConnections);
    slot = std::move(fresh);
  }
  return &slot;
}

Error Client::Do(const Request& req, Response* resp) {
  *resp = Response();
  const std::string what = req.method() + " " + req.url().Redacted();
  const Context& ctx = req.context();
  if (Error err = ctx.Err()) return Error::Wrap(what, err);
  if (Error err = CheckRequestURL(req.url())) {
    return Error::Wrap(what, Invalid(err));
  }
  if (Error err = CheckHeaders(req.headers())) {
    return Error::Wrap(what, Invalid(err));
  }

  std::unique_ptr<HopHandles>* slot = SlotForThisThread();
  if (*slot == nullptr) return Error::Wrap(what, Error::Msg("out of memory"));

  // One deadline for every hop.
  std::optional<SteadyClock::time_point> deadline;
  if (options_.timeout > SteadyClock::duration::zero()) {
    deadline = SteadyClock::now() + options_.timeout;
  }
  Hop hop{req.method(), req.url()};
  for (long redirects = 0;; ++redirects) {
    Exchange ex;
    RunHop(HopInput{.req = req,
                    .hop = hop,
                    .env = options_.env,
                    .deadline = deadline,
                    .timeout = options_.timeout,
                    .handles = *slot},
           &ex);
    if (!ex.headers) return Error::Wrap(what, ex.cause);
    if (!IsRedirect(ex.status, ex.location.has_value())) {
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
    Hop next;
    if (Error err =
            Redirected(hop, *ex.location, ex.status, req.url(), &next)) {
      return Error::Wrap(what, Error::Wrap("redirect", err));
    }
    hop = std::move(next);
  }
}

}  // namespace platform
