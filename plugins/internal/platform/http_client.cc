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
  bool in_header_block = false;
  bool saw_location = false;
  // The status line and headers of the final response arrived.
  bool final_headers = false;
  long status = 0;
  SteadyClock::time_point headers_done_at;
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    t->in_header_block = true;
    t->saw_location = false;
    t->final_headers = false;
  } else if (!t->in_header_block) {
    return size * n;  // a trailer after a chunked body
  } else if (line == "\r\n" || line == "\n") {
    t->in_header_block = false;
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // A redirect that libcurl follows is not the response the caller gets.
    bool followed = code >= 300 && code < 400 && code != 304 && t->saw_location;
    if (code >= 200 && !followed) {
      t->final_headers = true;
      t->status = code;
      t->headers_done_at = SteadyClock::now();
      if (t->policy.success_only && (code < 200 || code > 299)) {
        t->policy = BodyPolicy::Discard();
      }
    }
  } else if (line.size() >= 9 && EqualFold(line.substr(0, 9), "location:")) {
    t->saw_location = true;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* t = static_cast<Transfer*>(arg);
  size_t len = size * n;
  if (len > t->policy.max_bytes - t->received) {
    t->too_large = true;
    return 0;  // ends the transfer and drops the connection
  }
  t->received += len;
  if (t->policy.mode == BodyPolicy::Mode::kRead) t->body.append(data, len);
  return len;
}

void GlobalInit() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;
}

// How the wait for a transfer ended.
enum class Ending { kDone, kContextDone, kTimedOut, kGraceOver };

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

// Sets every option of one request on the slot's easy handle; the caller
// keeps `headers` alive for the transfer.
CURLcode Configure(CURL* easy, const Request& req, const std::string& proxy,
                   const curl_slist* headers, Transfer* t, char* error_text) {
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  const std::string url = req.url().String();
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, error_text);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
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

  const std::string& method = req.method();
  const std::string& body = req.body();
  bool send_body = !body.empty() || method == "POST" || method == "PUT" ||
                   method == "PATCH";
  if (method == "GET" && !send_body) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !send_body) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    // CURLOPT_POST rather than a custom method, so that libcurl turns the
    // POST into a GET after 301, 302 and 303.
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

Slist BuildHeaderList(const Request& req, bool* ok) {
  Slist list;
  *ok = true;
  const Headers& headers = req.headers();
  for (const auto& [name, value] : headers.fields()) {
    if (IsFramingHeader(name)) continue;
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

Error Client::Do(const Request& req, Response* resp) {
  *resp = Response();
  const std::string what = req.method() + " " + req.url().Redacted();
  const Context& ctx = req.context();
  if (Error err = ctx.Err()) return Error::Wrap(what, err);
  if (Error err = CheckURL(req.url())) return Error::Wrap(what, err);
  if (Error err = CheckHeaders(req.headers())) return Error::Wrap(what, err);

  Slot* slot = SlotForThisThread();
  if (slot == nullptr) return Error::Wrap(what, Error::Msg("out of memory"));
  bool ok = true;
  Slist headers = BuildHeaderList(req, &ok);
  if (!ok) return Error::Wrap(what, Error::Msg("out of memory"));

  const URL& url = req.url();
  std::optional<std::int64_t> port = ParseInt64(url.Port());
  std::string proxy = ProxyFor(url.scheme, url.Hostname(),
                               port ? static_cast<int>(*port)
                                    : (url.scheme == "https" ? 443 : 80),
                               options_.env);

  std::optional<SteadyClock::time_point> deadline;
  if (options_.timeout > SteadyClock::duration::zero()) {
    deadline = SteadyClock::now() + options_.timeout;
  }
  Transfer t;
  t.easy = slot->easy;
  t.policy = req.body_policy();
  slot->error_text[0] = '\0';
  TransferScope scope(slot->multi, slot->easy, ctx);
  CURLcode rc = Configure(slot->easy, req, proxy, headers.get(), &t,
                          slot->error_text);
  if (rc != CURLE_OK) {
    return Error::Wrap(what, Error::Msg(LowerFirst(curl_easy_strerror(rc))));
  }
  if (!scope.Start()) return Error::Wrap(what, Error::Msg("out of memory"));

  CURLcode result = CURLE_OK;
  CURLMcode multi_error = CURLM_OK;
  Ending ending = Wait(slot->multi, ctx, deadline, t, &result, &multi_error);

  Error cause;
  if (ending == Ending::kContextDone) {
    cause = ctx.Err();
  } else if (ending == Ending::kTimedOut) {
    cause = Error::Msg("client time-out of " + FormatDuration(options_.timeout) +
                       " exceeded");
  } else if (multi_error != CURLM_OK) {
    cause = Error::Msg(LowerFirst(curl_multi_strerror(multi_error)));
  } else if (t.too_large) {
    cause = Error::Msg("response body exceeds " +
                       std::to_string(t.policy.max_bytes) + " bytes");
  } else if (ending == Ending::kDone && result != CURLE_OK) {
    cause = Error::Msg(LowerFirst(slot->error_text[0] != '\0'
                                      ? slot->error_text
                                      : curl_easy_strerror(result)));
  }

  if (!cause) {
    long status = t.status;
    if (ending == Ending::kDone) {
      curl_easy_getinfo(slot->easy, CURLINFO_RESPONSE_CODE, &status);
    }
    resp->status = static_cast<int>(status);
    resp->body = std::move(t.body);
    return Error();
  }
  if (!t.final_headers) return Error::Wrap(what, cause);
  // The status arrived; only the body failed.
  resp->status = static_cast<int>(t.status);
  if (t.policy.mode == BodyPolicy::Mode::kRead) {
    resp->body_error = Error::Wrap(what + ": read body", cause);
  }
  return Error();
}

}  // namespace platform
