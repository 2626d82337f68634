#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/text.h"

namespace platform {

namespace {

constexpr long kMaxRedirects = 10;
// libcurl's connect time-out also covers the TLS handshake; it has no
// separate knob for the handshake alone.
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleSeconds = 90;
constexpr long kMaxConnections = 100;
constexpr long kMaxHostConnections = 2;
constexpr auto kDiscardGrace = std::chrono::milliseconds(200);
// Upper bound of one wait when nothing else bounds it; libcurl shortens it
// for its own timers, and a cancellation wakes it at once.
constexpr int kMaxPollMs = 60'000;

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

Error CheckHeaders(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!IsToken(name)) return Error::Msg("invalid header field name");
    if (!IsValidHeaderValue(value)) {
      return Error::Msg("invalid header field value for \"" + name + "\"");
    }
  }
  return Error();
}

Error CheckURL(const URL& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return Error::Msg("unsupported protocol scheme \"" + url.scheme + "\"");
  }
  if (url.Hostname().empty()) return Error::Msg("no host in request URL");
  return Error();
}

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
  std::string body;
  std::size_t received = 0;
  bool too_large = false;
  // kStream mode: the sink had all it needed; the rest is not read.
  bool sink_done = false;
  bool in_header_block = false;
  bool saw_location = false;
  // The first Location field's value.
  std::string location;
  // The status line and headers of this hop's answer (not an interim 1xx)
  // arrived.
  bool final_headers = false;
  // That answer is a redirect, which the client follows itself.
  bool redirect = false;
  long status = 0;
  SteadyClock::time_point headers_done_at;
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->in_header_block = true;
    t->saw_location = false;
    t->location.clear();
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
      // A redirect is not the answer the caller gets: its body is only
      // drained, as a status-only answer's is.
      t->redirect = code >= 300 && code < 400 && code != 304 && t->saw_location;
      if (t->redirect ||
          (t->policy.success_only && (code < 200 || code > 299))) {
        t->policy = BodyPolicy::Discard();
      }
    }
  } else if (line.size() >= 9 && EqualFold(line.substr(0, 9), "location:") &&
             !t->saw_location) {
    t->saw_location = true;
    t->location = TrimSpace(line.substr(9));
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
  if (t->policy.mode == BodyPolicy::Mode::kRead) t->body.append(data, len);
  return len;
}

// The absolute URL that a Location field's value names, relative to `base`;
// empty when it names none. libcurl's URL parser, as libcurl itself uses
// when it follows a redirect.
std::string ResolveLocation(const std::string& base, const std::string& location) {
  std::string resolved;
  CURLU* url = curl_url();
  if (url != nullptr &&
      curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE |
                       CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      resolved = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(url);
  return resolved;
}

void GlobalInit() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

// How the wait for a transfer ended.
enum class Ending { kDone, kContextDone, kTimedOut, kGraceOver, kSinkDone };

std::optional<SteadyClock::time_point> Earliest(std::optional<SteadyClock::time_point> a,
                                          std::optional<SteadyClock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

int PollMs(std::optional<SteadyClock::time_point> until, SteadyClock::time_point now) {
  if (!until) return kMaxPollMs;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now);
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kMaxPollMs));
}

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper) {
      c = AsciiLower(c);
    }
    upper = c == '-';
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  for (auto& field : fields_) {
    if (EqualFold(field.first, name)) {
      field.second.assign(value);
      return;
    }
  }
  fields_.emplace_back(CanonicalHeaderName(name), std::string(value));
}

const std::string& Headers::Get(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& field : fields_) {
    if (EqualFold(field.first, name)) return field.second;
  }
  return kEmpty;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
}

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

namespace {

// One exchange of a request: the first, or one after a redirect.
struct Hop {
  std::string method;
  URL url;
  bool with_body = true;  // the request's body is sent
  bool with_auth = true;  // the Authorization header is sent
};

int EffectivePort(const URL& url) {
  std::optional<std::int64_t> port = ParseInt64(url.Port());
  if (port) return static_cast<int>(*port);
  return url.scheme == "https" ? 443 : 80;
}

bool SameOrigin(const URL& a, const URL& b) {
  return a.scheme == b.scheme && EqualFold(a.Hostname(), b.Hostname()) &&
         EffectivePort(a) == EffectivePort(b);
}

// The hop after `from` answered `status` with a redirect to `to`.
Hop Redirected(const Hop& from, URL to, long status, const URL& first) {
  Hop next = from;
  next.url = std::move(to);
  if (from.method == "POST" && (status == 301 || status == 302 || status == 303)) {
    next.method = "GET";
    next.with_body = false;
  }
  // Judged against the first URL on every hop: the token belongs to that
  // origin, and a detour elsewhere does not take it there.
  next.with_auth = SameOrigin(first, next.url);
  return next;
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
  // which ends when the lookup returns. A cancelled request or one past its
  // deadline therefore ends at once also while the name is looked up. Set
  // per request: curl_easy_reset clears it.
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
    *ok = *ok && Append(&list, value.empty() ? name + ";" : name + ": " + value);
  }
  // An empty value removes a header libcurl would add by itself.
  if (!headers.Has("Expect")) *ok = *ok && Append(&list, "Expect:");
  if (!headers.Has("Content-Type")) *ok = *ok && Append(&list, "Content-Type:");
  return list;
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

namespace {

// Runs the transfer already added to `multi` until it ends, the context is
// done, the client's deadline passes or (when discarding) the body outlasts
// its grace. *result is set when the transfer ended by itself.
Ending Wait(CURLM* multi, const Context& ctx,
            std::optional<SteadyClock::time_point> deadline, const Transfer& t,
            CURLcode* result, CURLMcode* multi_error) {
  for (;;) {
    // Re-read each round: the policy can turn to discarding with the status.
    const bool discard = t.policy.mode == BodyPolicy::Mode::kDiscard;
    int running = 0;
    *multi_error = curl_multi_perform(multi, &running);
    if (*multi_error != CURLM_OK) return Ending::kDone;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        *result = msg->data.result;
        return Ending::kDone;
      }
    }
    // Removing the transfer now drops its connection mid-body.
    if (t.sink_done) return Ending::kSinkDone;
    if (ctx.Done()) return Ending::kContextDone;
    SteadyClock::time_point now = SteadyClock::now();
    if (deadline && now >= *deadline) return Ending::kTimedOut;
    std::optional<SteadyClock::time_point> grace;
    if (discard && t.final_headers) grace = t.headers_done_at + kDiscardGrace;
    if (grace && now >= *grace) return Ending::kGraceOver;
    int wait_ms = PollMs(Earliest(Earliest(ctx.Deadline(), deadline), grace), now);
    *multi_error = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    if (*multi_error != CURLM_OK) return Ending::kDone;
  }
}

// Undoes, on every way out of Client::Do, what Do arranged for one request.
class TransferScope final {
 public:
  TransferScope(CURLM* multi, CURL* easy, const Context& ctx)
      : multi_(multi), easy_(easy), ctx_(ctx) {}
  ~TransferScope() {
    if (callback_ != 0) ctx_.RemoveCallback(callback_);
    if (added_) curl_multi_remove_handle(multi_, easy_);
    // Drops every pointer into this request (body, header list, callbacks)
    // while keeping the connections, which the multi handle owns.
    curl_easy_reset(easy_);
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;

  bool Start() {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    if (!added_) return false;
    CURLM* multi = multi_;
    callback_ = ctx_.AddCallback([multi] { curl_multi_wakeup(multi); });
    return true;
  }

 private:
  CURLM* const multi_;
  CURL* const easy_;
  const Context& ctx_;
  bool added_ = false;
  std::uint64_t callback_ = 0;
};

}  // namespace

namespace {

// What one hop obtained.
struct Exchange {
  // Why no whole answer was obtained; none when it was.
  Error cause;
  // The cause is the context or the client's time-out.
  bool interrupted = false;
  // The status line and headers arrived.
  bool headers = false;
  long status = 0;
  // The answer is a redirect, to `location` (absolute; empty when the
  // Location field names no URL).
  bool redirect = false;
  std::string location;
  std::string body;
  BodyPolicy policy;
};

// Runs one hop on the slot's handles and fills `*out`.
void RunHop(CURLM* multi, CURL* easy, char* error_text, const Request& req,
            const Hop& hop, const EnvLookup& env,
            std::optional<SteadyClock::time_point> deadline,
            SteadyClock::duration timeout, Exchange* out) {
  const Context& ctx = req.context();
  bool ok = true;
  Slist headers = BuildHeaderList(req.headers(), hop.with_auth, &ok);
  if (!ok) {
    out->cause = Error::Msg("out of memory");
    return;
  }
  std::string proxy =
      ProxyFor(hop.url.scheme, hop.url.Hostname(), EffectivePort(hop.url), env);
  Transfer t;
  t.easy = easy;
  t.policy = req.body_policy();
  error_text[0] = '\0';
  TransferScope scope(multi, easy, ctx);
  CURLcode rc =
      Configure(easy, hop, req.body(), proxy, headers.get(), &t, error_text);
  if (rc != CURLE_OK) {
    out->cause = Error::Msg(LowerFirst(curl_easy_strerror(rc)));
    return;
  }
  if (!scope.Start()) {
    out->cause = Error::Msg("out of memory");
    return;
  }

  CURLcode result = CURLE_OK;
  CURLMcode multi_error = CURLM_OK;
  Ending ending = Wait(multi, ctx, deadline, t, &result, &multi_error);

  out->interrupted =
      ending == Ending::kContextDone || ending == Ending::kTimedOut;
  if (t.sink_done) {
    // The caller has what it wanted; how the rest would have gone does not
    // matter (a write error here is the transfer being cut short on purpose).
  } else if (ending == Ending::kContextDone) {
    out->cause = ctx.Err();
  } else if (ending == Ending::kTimedOut) {
    out->cause = Error::Msg("client time-out of " + FormatDuration(timeout) +
                            " exceeded");
  } else if (multi_error != CURLM_OK) {
    out->cause = Error::Msg(LowerFirst(curl_multi_strerror(multi_error)));
  } else if (t.too_large) {
    out->cause = Error::Msg("response body exceeds " +
                            std::to_string(t.policy.max_bytes) + " bytes");
  } else if (ending == Ending::kDone && result != CURLE_OK) {
    out->cause = Error::Msg(LowerFirst(
        error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
  }

  out->headers = t.final_headers;
  out->status = t.status;
  if (!out->cause && ending == Ending::kDone && !t.sink_done) {
    out->headers = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out->status);
  }
  out->redirect = t.redirect;
  if (t.redirect) out->location = ResolveLocation(hop.url.String(), t.location);
  out->body = std::move(t.body);
  out->policy = t.policy;
}

}  // namespace

Error Client::Do(const Request& req, Response* resp) {
  *resp = Response();
  const std::string what = req.method() + " " + req.url().Redacted();
  const Context& ctx = req.context();
  if (Error err = ctx.Err()) return Error::Wrap(what, err);
  if (Error err = CheckURL(req.url())) return Error::Wrap(what, err);
  if (Error err = CheckHeaders(req.headers())) return Error::Wrap(what, err);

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
      resp->body = std::move(ex.body);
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
