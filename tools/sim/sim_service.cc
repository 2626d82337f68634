/*
 * Serves the simulated plugin API from an EventStore, plus debug pages that report what clients
 * did. An API request passes the token check, then parsing, then the optional delay; only after
 * these does it reach the store or the heartbeat record. A step that refuses has already written
 * the reply, so the handler just returns. The last heartbeat and its count are guarded by mu_.
 */
#include "sim/sim_service.h"

#include <chrono>
#include <cstdio>

#include "common/media_type.h"
#include "common/reply.h"
#include "common/show.h"
#include "platform/hex.h"
#include "platform/hmac.h"
#include "platform/json_writer.h"
#include "platform/text.h"
#include "platform/toolsupport/json_value.h"

namespace tools::sim {

using platform::Error;
namespace json = platform::json;

namespace {

constexpr std::string_view kEventsPrefix = "/api/plugin/events/";

// Leaves *out alone when the parameter is absent, so the default set by the caller holds.
Error ParseBound(const httplib::Params& params, const char* name,
                 std::int64_t* out) {
  auto it = params.find(name);
  if (it == params.end()) return Error();
  std::optional<std::int64_t> v = platform::ParseInt64(it->second);
  if (!v) {
    return Error::Msg(std::string(name) + " must be an integer, got \"" +
                      it->second + "\"");
  }
  *out = *v;
  return Error();
}

}  // namespace

// Works on the raw target and looks for slashes before decoding, so cam%2F1 names the camera cam/1
// while a plain cam/1 is refused. *camera is written only on success.
Error CameraFromTarget(std::string_view target, std::string* camera) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.substr(0, kEventsPrefix.size()) != kEventsPrefix) {
    return Error::Msg("not an events path");
  }
  std::string_view segment = path.substr(kEventsPrefix.size());
  if (segment.empty() || segment.find('/') != std::string_view::npos) {
    return Error::Msg("the camera must be one non-empty path segment");
  }
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // Both digits must lie inside the segment. In a%4 the escape is at i = 1, and i + 2 equals the
    // size 3, so hi becomes -1, lo follows it, and the escape is refused.
    int hi = i + 2 < segment.size() ? platform::HexValue(segment[i + 1]) : -1;
    int lo = hi >= 0 ? platform::HexValue(segment[i + 2]) : -1;
    if (lo < 0) return Error::Msg("malformed percent escape in the camera");
    // For %41 this is 4 * 16 + 1 = 65, the letter A. The extra step of 2 then passes the digits.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  *camera = std::move(out);
  return Error();
}

// Fills a local query, so *q changes only on success. as_of keeps its open default here; Events
// sets it later.
Error QueryFromParams(const httplib::Params& params, EventsQuery* q) {
  EventsQuery out;
  if (Error err = ParseBound(params, "from", &out.from)) return err;
  if (Error err = ParseBound(params, "to", &out.to)) return err;
  if (Error err = ParseBound(params, "limit", &out.limit)) return err;
  // Too small is an error but too large is lowered: limit=0 gets a 400, while limit=10000 acts as
  // 500.
  if (out.limit < 1) return Error::Msg("limit must be 1 or more");
  if (out.limit > kMaxLimit) out.limit = kMaxLimit;
  if (auto it = params.find("after_id"); it != params.end()) {
    out.after_id = it->second;
  }
  // A type given as empty still sets the optional and matches only empty types, whereas an empty
  // after_id means none.
  if (auto it = params.find("type"); it != params.end()) out.type = it->second;
  *q = std::move(out);
  return Error();
}

// Accepts one boolean "ready" and one string "health", in either order, and no other member. An
// error may come after *ready or *health was written, so the caller must discard both on failure.
Error ParseHeartbeat(std::string_view body, bool* ready, std::string* health) {
  json::Value v;
  if (Error err = json::Parse(body, &v)) {
    return Error::Wrap("heartbeat body", err);
  }
  if (v.type() != json::Value::Type::kObject) {
    return Error::Msg("heartbeat body must be a JSON object");
  }
  bool has_ready = false;
  bool has_health = false;
  for (const auto& [key, value] : v.members()) {
    if (key == "ready" && !has_ready &&
        value.type() == json::Value::Type::kBool) {
      *ready = value.boolean();
      has_ready = true;
    } else if (key == "health" && !has_health &&
               value.type() == json::Value::Type::kString) {
      *health = value.text();
      has_health = true;
    } else {
      return Error::Msg("heartbeat member \"" + key +
                        "\" is unexpected, repeated or of the wrong type");
    }
  }
  if (!has_ready) return Error::Msg("heartbeat lacks \"ready\"");
  if (!has_health) return Error::Msg("heartbeat lacks \"health\"");
  return Error();
}

SimService::SimService(const SimOptions& options, EventStore* store,
                       Stopper* stopper)
    : token_(options.token),
      slow_ms_(options.slow_ms),
      verbose_(options.verbose),
      store_(store),
      stopper_(stopper),
      failures_(options.fail_rate, options.seed) {}

// The handlers capture this, so the service must live as long as the server can call them.
void SimService::Install(httplib::Server* server) {
  using httplib::Request;
  using httplib::Response;
  // Matches any rest of the path and leaves the judgement to CameraFromTarget, so a bad camera
  // gets a counted 400 rather than the library's 404.
  server->Get(R"(/api/plugin/events/.*)",
              [this](const Request& req, Response& res) { Events(req, res); });
  server->Post(
      "/api/plugin/heartbeat",
      [this](const Request& req, Response& res) { PostHeartbeat(req, res); });
  server->Get("/debug/stats",
              [this](const Request&, Response& res) { Stats(res); });
  server->Get("/debug/last-heartbeat",
              [this](const Request&, Response& res) { LastHeartbeat(res); });
  if (verbose_) {
    server->set_logger([](const Request& req, const Response& res) {
      std::string line = LocalClock(NowMS()) + " " + req.method + " " +
                         Printable(req.target) + " " +
                         std::to_string(res.status) + " " +
                         std::to_string(res.body.size()) + "B\n";
      std::fputs(line.c_str(), stdout);
      std::fflush(stdout);
    });
  }
}

bool SimService::Authorized(const httplib::Request& req,
                            httplib::Response& res) {
  if (token_.empty()) return true;
  const std::string want = "Bearer " + token_;
  // Exactly one header is required, since get_header_value alone would look at the first and
  // ignore others. The constant-time comparison keeps the duration from telling how much of the
  // token matched.
  if (req.get_header_value_count("Authorization") == 1 &&
      platform::ConstantTimeEqual(req.get_header_value("Authorization"),
                                  want)) {
    return true;
  }
  ++unauthorized_;
  ReplyText(res, 401, "missing or wrong bearer token");
  return false;
}

// Returns false when the stopper cuts the sleep short; the 503 is then already written and the
// caller must not touch the reply.
bool SimService::Delay(httplib::Response& res) {
  if (slow_ms_ <= 0) return true;
  if (stopper_->SleepFor(std::chrono::milliseconds(slow_ms_))) return true;
  ReplyText(res, 503, "shutting down");
  return false;
}

void SimService::BadRequest(httplib::Response& res, const Error& err) {
  ++bad_requests_;
  ReplyText(res, 400, err.message());
}

void SimService::Events(const httplib::Request& req, httplib::Response& res) {
  if (!Authorized(req, res)) return;
  std::string camera;
  if (Error err = CameraFromTarget(req.target, &camera)) {
    BadRequest(res, err);
    return;
  }
  EventsQuery q;
  if (Error err = QueryFromParams(req.params, &q)) {
    BadRequest(res, err);
    return;
  }
  // Comes after validation, so bad requests are answered at once, and before the draw, so an
  // injected failure is as slow as a real answer.
  if (!Delay(res)) return;
  if (failures_.Draw()) {
    ++injected_failures_;
    ReplyText(res, 503, "injected failure");
    return;
  }
  // Read after the delay, so events published during it are included.
  q.as_of = NowMS();
  // Creates the camera on its first query; a request refused or failed above does not.
  const std::vector<Event> events = store_->Query(camera, q);
  ++queries_;
  json::Writer w;
  w.BeginArray();
  for (const Event& ev : events) {
    w.BeginObject();
    w.Key("id");
    w.String(ev.id);
    w.Key("time_ms");
    w.Int(ev.time_ms);
    w.Key("channel");
    w.Int(ev.channel);
    w.Key("event_type");
    w.String(ev.event_type);
    w.Key("active");
    w.Bool(ev.active);
    w.EndObject();
  }
  w.EndArray();
  ReplyJSON(res, w);
}

void SimService::PostHeartbeat(const httplib::Request& req,
                               httplib::Response& res) {
  if (!Authorized(req, res)) return;
  if (!IsJSONMediaType(req.get_header_value("Content-Type"))) {
    BadRequest(res, Error::Msg("Content-Type must be application/json"));
    return;
  }
  Heartbeat beat;
  // The target is a local, so a half-filled heartbeat from a failed parse doesn't reach last_.
  if (Error err = ParseHeartbeat(req.body, &beat.ready, &beat.health)) {
    BadRequest(res, err);
    return;
  }
  // Sleeps before mu_ is taken, so a slow heartbeat doesn't block the debug pages. One cut short
  // by shutdown is not recorded.
  if (!Delay(res)) return;
  beat.body = req.body;
  beat.when_ms = NowMS();
  {
    // Record and count change under one lock, so LastHeartbeat can't pair a new heartbeat with the
    // old count.
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(beat);
    ++heartbeats_;
  }
  res.status = 204;
}

void SimService::LastHeartbeat(httplib::Response& res) const {
  Heartbeat beat;
  std::int64_t count;
  {
    // Copies under the lock and writes the JSON after releasing it.
    std::lock_guard<std::mutex> lock(mu_);
    beat = last_;
    count = heartbeats_;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("count");
  w.Int(count);
  w.Key("ready");
  w.Bool(beat.ready);
  w.Key("health");
  w.String(beat.health);
  w.Key("body");
  w.String(beat.body);
  w.Key("when_ms");
  w.Int(beat.when_ms);
  w.Key("when");
  // Before the first heartbeat when_ms is no time of arrival, so "when" is null.
  if (count == 0) {
    w.Null();
  } else {
    w.String(UTCTime(beat.when_ms));
  }
  w.EndObject();
  ReplyJSON(res, w);
}

void SimService::Stats(httplib::Response& res) const {
  std::int64_t heartbeats;
  {
    // Released before the store is asked for its counts, so mu_ isn't held while the store works.
    std::lock_guard<std::mutex> lock(mu_);
    heartbeats = heartbeats_;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("events");
  w.BeginObject();
  for (const auto& [camera, count] : store_->Counts()) {
    w.Key(camera);
    w.Int(count);
  }
  w.EndObject();
  // The counters are read one by one while requests go on, so the totals need not belong to a
  // single moment.
  w.Key("queries");
  w.Int(queries_);
  w.Key("injected_failures");
  w.Int(injected_failures_);
  w.Key("unauthorized");
  w.Int(unauthorized_);
  w.Key("bad_requests");
  w.Int(bad_requests_);
  w.Key("heartbeats");
  w.Int(heartbeats);
  w.EndObject();
  ReplyJSON(res, w);
}

}  // namespace tools::sim
