#include "platform/http_hop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/http_headers.h"
#include "platform/proxy.h"
#include "platform/text.h"

namespace platform {

namespace {

// libcurl's connect time-out also covers the TLS handshake; it has no
// separate knob for the handshake alone.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleSeconds = 90;
constexpr auto kDiscardGrace = std::chrono::milliseconds(200);
// Upper bound of one wait when nothing else bounds it; libcurl shortens it
// for its own timers, and a cancellation wakes it at once.
constexpr int kMaxPollMs = 60'000;

// The client sends these itself; values set by the caller are ignored.
bool IsFramingHeader(std::string_view name) {
  return name == "Host" || name == "Content-Length" ||
         name == "Transfer-Encoding";
}

std::string FormatDuration(SteadyClock::duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist* list, const std::string& line) {
  curl_slist* next = curl_slist_append(list->get(), line.c_str());
  if (next == nullptr) return false;
  list->release();
  list->reset(next);
  return true;
}

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  BodyPolicy policy;
  std::size_t received = 0;
  bool too_large = false;
  // kStream mode: the sink had all it needed; the rest is not read.
  bool sink_done = false;
  bool in_header_block = false;
  // The first Location and Retry-After fields' values, when sent.
  std::optional<std::string> location;
  std::optional<std::string> retry_after;
  // The status line and headers of this hop's answer (not an interim 1xx)
  // arrived.
  bool final_headers = false;
  long status = 0;
  SteadyClock::time_point headers_done_at;
  NameLookup lookup;
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->in_header_block = true;
    t->location.reset();
    t->retry_after.reset();
    t->final_headers = false;
  } else if (!t->in_header_block) {
    return size * n;  // a trailer after a chunked body
  } else if (line == "\r\n" || line == "\n") {
    t->in_header_block = false;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->final_headers = true;
      t->status = code;
      t->headers_done_at = SteadyClock::now();
      // Only a 2xx answer's body is the caller's; any other (a redirect
      // among them) is only drained, as a status-only answer's.
      if (code > 299) t->policy = BodyPolicy::Discard();
    }
  } else if (!t->location && line.size() >= 9 &&
             EqualIgnoringASCIICase(line.substr(0, 9), "location:")) {
    t->location = TrimSpace(line.substr(9));
  } else if (!t->retry_after && line.size() >= 12 &&
             EqualIgnoringASCIICase(line.substr(0, 12), "retry-after:")) {
    t->retry_after = TrimSpace(line.substr(12));
  }
  return size * n;
}

// kStream mode: passes what fits under the bound to the sink. The piece in
// which the sink has enough is taken whole, so a body that ends with it
// leaves the connection reusable; any piece after it ends the transfer.
size_t OnStreamBody(Transfer* t, const char* data, size_t len) {
  if (t->sink_done) return 0;
  const size_t take = std::min(len, t->policy.max_bytes - t->received);
  t->received += take;
  if (take > 0 && !t->policy.sink(std::string_view(data, take))) {
    t->sink_done = true;
    return len;
  }
  if (take < len) {
    t->too_large = true;
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (t->policy.mode == BodyPolicy::Mode::kStream) {
    return OnStreamBody(t, data, len);
  }
  if (len > t->policy.max_bytes - t->received) {
    t->too_large = true;
    return 0;  // ends the transfer and drops the connection
  }
  t->received += len;
  return len;
}

// Sets every option of one hop on the slot's easy handle; the caller keeps
// `body` and `headers` alive for the transfer.
CURLcode Configure(CURL* easy, const Hop& hop, const std::string& body,
                   const std::string& proxy, const curl_slist* headers,
                   Transfer* t, char* error_text) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  const std::string url = hop.url.String();
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  // Removing a transfer whose threaded name lookup still runs would wait
  // for the lookup; with this libcurl detaches the lookup's thread instead,
  // which ends when the lookup returns. EndTransfer does not remove such a
  // transfer but leaves it to finish elsewhere; this covers any lookup it
  // cannot see, so that no wait outlasts the request. Set per request:
  // curl_easy_reset clears it.
  set(CURLOPT_QUICK_EXIT, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed hop by hop in Client::Do, so that each hop gets
  // its own proxy decision; libcurl keeps one proxy for all of them.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_MAXAGE_CONN, kMaxIdleSeconds);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Set on every request, also when empty, so libcurl never consults the
  // proxy variables of the environment itself.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, t);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, t);
  set(CURLOPT_RESOLVER_START_FUNCTION, OnNameLookup);
  set(CURLOPT_RESOLVER_START_DATA, &t->lookup);

  const std::string& method = hop.method;
  bool send_body = hop.with_body && (!body.empty() || method == "POST" ||
                                     method == "PUT" || method == "PATCH");
  if (method == "GET" && !send_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !send_body) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (send_body) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    }
  }
  return rc;
}

Slist BuildHeaderList(const Headers& headers, bool with_auth, bool* ok) {
  Slist list;
  *ok = true;
  for (const auto& [name, value] : headers.fields()) {
    if (IsFramingHeader(name)) continue;
    if (!with_auth && name == "Authorization") continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    *ok =
        *ok && Append(&list, value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty value removes a header libcurl would add by itself.
  if (!headers.Has("Expect")) *ok = *ok && Append(&list, "Expect:");
  if (!headers.Has("Content-Type")) *ok = *ok && Append(&list, "Content-Type:");
  return list;
}

std::optional<SteadyClock::time_point> Earliest(
    std::optional<SteadyClock::time_point> a,
    std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

int PollMs(std::optional<SteadyClock::time_point> until,
           SteadyClock::time_point now) {
  if (!until) return kMaxPollMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
  return static_cast<int>(
      std::clamp<std::int64_t>(left.count(), 0, kMaxPollMs));
}

// How the wait for a transfer ended.
struct Ended {
  enum class How { kDone, kContextDone, kTimedOut, kGraceOver, kSinkDone };
  How how = How::kDone;
  // kDone: the transfer's own result, when it ended by itself.
  CURLcode result = CURLE_OK;
  // kDone: set when libcurl's multi interface failed.
  CURLMcode multi_error = CURLM_OK;
};

// Runs the transfer already added to `multi` until it ends, the context is
// done, the client's deadline passes or (when discarding) the body outlasts
// its grace.
Ended Wait(CURLM* multi, const Context& ctx,
           std::optional<SteadyClock::time_point> deadline, const Transfer& t) {
  Ended e;
  for (;;) {
    // Re-read each round: the policy can turn to discarding with the status.
    const bool discard = t.policy.mode == BodyPolicy::Mode::kDiscard;
    int running = 0;
    e.multi_error = curl_multi_perform(multi, &running);
    if (e.multi_error != CURLM_OK) return e;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        e.result = msg->data.result;
        return e;
      }
    }
    // Removing the transfer now drops its connection mid-body.
    if (t.sink_done) return Ended{Ended::How::kSinkDone};
    if (ctx.Done()) return Ended{Ended::How::kContextDone};
    SteadyClock::time_point now = SteadyClock::now();
    if (deadline && now >= *deadline) return Ended{Ended::How::kTimedOut};
    std::optional<SteadyClock::time_point> grace;
    if (discard && t.final_headers) grace = t.headers_done_at + kDiscardGrace;
    if (grace && now >= *grace) return Ended{Ended::How::kGraceOver};
    int wait_ms =
        PollMs(Earliest(Earliest(ctx.Deadline(), deadline), grace), now);
    e.multi_error = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (e.multi_error != CURLM_OK) return e;
  }
}

// Why a hop obtained no whole answer; none when it did. The first that
// holds wins. A sink that had enough cut the transfer short on purpose, so
// nothing is a failure then. The context and the client's time-out are the
// caller's own reasons to stop, ahead of what libcurl made of being stopped.
// Then a failure of libcurl's multi interface, a body over its bound (which
// libcurl reports only as a write error), a refused name lookup (which it
// reports as a failed one), and last the transfer's result.
Error CauseOf(const Ended& e, const Transfer& t, const char* error_text,
              const Context& ctx, SteadyClock::duration timeout) {
  if (t.sink_done) return Error();
  if (e.how == Ended::How::kContextDone) return ctx.Err();
  if (e.how == Ended::How::kTimedOut) {
    return Error::Msg("client time-out of " + FormatDuration(timeout) +
                      " exceeded");
  }
  if (e.multi_error != CURLM_OK) {
    return Error::Msg(LowerFirst(curl_multi_strerror(e.multi_error)));
  }
  if (t.too_large) {
    return Error::Msg("response body exceeds " +
                      std::to_string(t.policy.max_bytes) + " bytes");
  }
  if (!t.lookup.refused.empty()) {
    const std::string earlier =
        t.lookup.peer_full ? std::to_string(kMaxPeerNameLookups) +
                                 " earlier lookups for " + *t.lookup.peer
                           : std::to_string(kMaxNameLookups) +
                                 " earlier lookups";
    return Error::Msg("name lookup for " + t.lookup.refused + " refused: " +
                          earlier + " have not returned",
                      ErrorKind::kLookupRefused);
  }
  if (e.how == Ended::How::kDone && e.result != CURLE_OK) {
    return Error::Msg(LowerFirst(
        error_text[0] != '\0' ? error_text : curl_easy_strerror(e.result)));
  }
  return Error();
}

// Undoes, on every way out of RunHop, what it arranged for one transfer.
class TransferScope final {
 public:
  TransferScope(std::unique_ptr<HopHandles>& handles, const Transfer& t,
                const Context& ctx)
      : handles_(handles), t_(t), ctx_(ctx) {}
  ~TransferScope() {
    if (callback_ != 0) ctx_.RemoveCallback(callback_);
    EndTransfer(handles_, t_.lookup, added_);
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

  bool Start() {
    added_ = curl_multi_add_handle(handles_->multi, handles_->easy) == CURLM_OK;
    if (!added_) return false;
    CURLM* multi = handles_->multi;
    callback_ = ctx_.AddCallback([multi] { curl_multi_wakeup(multi); });
    return true;
  }

 private:
  std::unique_ptr<HopHandles>& handles_;
  const Transfer& t_;
  const Context& ctx_;
  bool added_ = false;
  std::uint64_t callback_ = 0;
};

}  // namespace

void RunHop(const HopInput& in, Exchange* out) {
  const Context& ctx = in.req.context();
  const Hop& hop = in.hop;
  bool ok = true;
  Slist headers = BuildHeaderList(in.req.headers(), hop.with_auth, &ok);
  if (!ok) {
    out->cause = Error::Msg("out of memory");
    return;
  }
  const std::string host = hop.url.Hostname();
  const std::string peer = in.req.url().Hostname();
  const std::string proxy =
      ProxyFor(hop.url.scheme, host, EffectivePort(hop.url), in.env);
  HopHandles& h = *in.handles;
  Transfer t;
  t.easy = h.easy;
  t.lookup.host = &host;
  t.lookup.proxy = &proxy;
  t.lookup.peer = &peer;
  t.policy = in.req.body_policy();
  h.error_text[0] = '\0';
  TransferScope scope(in.handles, t, ctx);
  CURLcode rc = Configure(h.easy, hop, in.req.body(), proxy, headers.get(),
                          &t, h.error_text);
  if (rc != CURLE_OK) {
    out->cause = Error::Msg(LowerFirst(curl_easy_strerror(rc)));
    return;
  }
  if (!scope.Start()) {
    out->cause = Error::Msg("out of memory");
    return;
  }

  const Ended ended = Wait(h.multi, ctx, in.deadline, t);
  out->interrupted = ended.how == Ended::How::kContextDone ||
                     ended.how == Ended::How::kTimedOut;
  out->cause = CauseOf(ended, t, h.error_text, ctx, in.timeout);
  out->headers = t.final_headers;
  out->status = t.status;
  out->retry_after = t.retry_after.value_or("");
  if (!out->cause && ended.how == Ended::How::kDone && !t.sink_done) {
    out->headers = true;
    curl_easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &out->status);
  }
  out->location = std::move(t.location);
  out->policy = t.policy;
}

}  // namespace platform
