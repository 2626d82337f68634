/*
 * Checks the simulator's HTTP layer at two levels. The target and heartbeat parsers are called
 * directly with tables of good and bad input, while the fixture's tests send requests through a
 * client to a service on a loopback port. Each of those fills in SimOptions, hands them to Serve,
 * and then judges by status codes, bodies and the counters of /debug/stats. Serve has to come
 * before a request, because client_ is null until then.
 */
#include "sim/sim_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "common/test_serving.h"
#include "platform/toolsupport/json_value.h"

namespace tools::sim {
namespace {

namespace json = platform::json;
// The fixed time in milliseconds that the store is built with, so that expected event times can be
// written as offsets from it.
constexpr std::int64_t kStart = 1'700'000'000'000;

TEST(CameraFromTargetTest, DecodesTheLastSegment) {
  struct Case {
    const char* target;
    const char* want;  // null: an error
  };
  // An escaped slash belongs to the camera name, while a plain one after the prefix, as in a/b, is
  // an error. A + stays a plus, since it stands for a space in query strings only. A cut-off
  // escape (%2) and a non-hex one (%zz) both fail.
  const Case cases[] = {
      {"/api/plugin/events/cam1", "cam1"},
      {"/api/plugin/events/cam%20%2F2?from=1&to=2", "cam /2"},
      {"/api/plugin/events/%C3%A9+x%3f", "\xC3\xA9+x?"},
      {"/api/plugin/events/", nullptr},
      {"/api/plugin/events/a/b", nullptr},
      {"/api/plugin/events/bad%2", nullptr},
      {"/api/plugin/events/bad%zz", nullptr},
  };
  for (const Case& c : cases) {
    std::string camera;
    platform::Error err = CameraFromTarget(c.target, &camera);
    if (c.want == nullptr) {
      EXPECT_TRUE(err) << c.target;
    } else {
      EXPECT_FALSE(err) << c.target << ": " << err.message();
      EXPECT_EQ(camera, c.want) << c.target;
    }
  }
}

TEST(ParseHeartbeatTest, WantsExactlyReadyAndHealth) {
  bool ready = false;
  std::string health;
  ASSERT_FALSE(
      ParseHeartbeat(R"({"ready":true,"health":"ok"})", &ready, &health));
  EXPECT_TRUE(ready);
  EXPECT_EQ(health, "ok");
  // Each body breaks one rule: it is empty or no object, lacks a member, has one of the wrong
  // type, an extra one or a repeated one, or has text after the object.
  for (const char* bad :
       {"", "[]", "null", R"({"ready":true})", R"({"health":"ok"})",
        R"({"ready":"true","health":"ok"})", R"({"ready":true,"health":null})",
        R"({"ready":true,"health":"ok","extra":1})",
        R"({"ready":true,"ready":false,"health":"ok"})",
        R"({"ready":true,"health":"ok"} x)"}) {
    EXPECT_TRUE(ParseHeartbeat(bad, &ready, &health)) << bad;
  }
}

// A simulator served on a free loopback port.
class SimServiceTest : public testing::Test {
 protected:
  void Serve(SimOptions options) {
    store_ = std::make_unique<EventStore>(options.shape, kStart);
    // The service keeps the raw store pointer, so the store has to be created first and stay until
    // the service is gone.
    service_ = std::make_unique<SimService>(options, store_.get(),
                                            serving_.stopper());
    // Routes are installed before Start, so no request can reach a server that lacks them.
    service_->Install(serving_.server());
    serving_.Start();
    client_ = serving_.client();
    client_->set_url_encode(false);  // targets here are escaped already
  }
  // Members are destroyed in reverse order, service_ and store_ before serving_. Without this
  // stop, the server could still be running handlers on a service that no longer exists.
  void TearDown() override { serving_.Stop(); }

  // Uses EXPECT, not ASSERT, because ASSERT cannot return from a function with a result. A failed
  // request is reported and yields a default value, and the test goes on.
  json::Value GetJSON(const std::string& path) {
    httplib::Result res = client_->Get(path);
    json::Value v;
    EXPECT_TRUE(res && res->status == 200) << path;
    if (res) {
      EXPECT_FALSE(json::Parse(res->body, &v)) << res->body;
    }
    return v;
  }
  // The member `key` of `v`, or a null value.
  static const json::Value* Member(const json::Value& v, const char* key) {
    // Static so that the pointer returned for a miss stays valid, which lets callers chain a call
    // without a null check. A hit points into `v`, so it lasts only as long as `v` does.
    static const json::Value kNull;
    for (const auto& [k, m] : v.members()) {
      if (k == key) return &m;
    }
    return &kNull;
  }

  test_support::TestServing serving_;
  httplib::Client* client_ = nullptr;  // serving_'s
  std::unique_ptr<EventStore> store_;
  std::unique_ptr<SimService> service_;
};

TEST_F(SimServiceTest, AnswersTheEventsQueryAsJSON) {
  SimOptions options;
  // Three events across 30 ms lie 10 ms apart, which puts ev-2 at kStart - 20, as expected below.
  options.shape.preload = 3;
  options.shape.preload_span_ms = 30;
  Serve(options);
  // The camera "cam /2" as the exporter escapes it, resuming after ev-1.
  httplib::Result res = client_->Get(
      "/api/plugin/events/cam%20%2F2?after_id=ev-1&from=" +
      std::to_string(kStart - 30) + "&limit=1&to=" + std::to_string(kStart));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body,
            "[{\"id\":\"ev-2\",\"time_ms\":" + std::to_string(kStart - 20) +
                ",\"channel\":2,\"event_type\":\"tamper\","
                "\"active\":false}]");
  // The store knows the camera by its decoded name, not by the escaped form in the target.
  EXPECT_EQ(store_->Counts().count("cam /2"), 1u);

  // The type parameter as a query string carries it: + is a space.
  res = client_->Get("/api/plugin/events/x?type=line%5Fcrossing");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.find("tamper"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("\"ev-1\""), std::string::npos) << res->body;

  // In turn: a bound that is no number, a limit below 1, a fractional bound, and a broken escape
  // in the camera name.
  for (const char* bad :
       {"/api/plugin/events/x?from=abc", "/api/plugin/events/x?limit=0",
        "/api/plugin/events/x?to=1.5", "/api/plugin/events/a%zz"}) {
    res = client_->Get(bad);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
  }
}

TEST_F(SimServiceTest, FancyEventsSurviveTheWire) {
  SimOptions options;
  options.shape.preload = 6;
  options.shape.fancy = true;
  Serve(options);
  json::Value events = GetJSON("/api/plugin/events/cam");
  ASSERT_EQ(events.type(), json::Value::Type::kArray);
  // Fatal on a mismatch, because the loop below indexes six items.
  ASSERT_EQ(events.items().size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    // Events are numbered from 1, so item 0 is compared with event 1.
    const Event want = MakeEvent(static_cast<std::int64_t>(i + 1), 0, true);
    EXPECT_EQ(Member(events.items()[i], "id")->text(), want.id);
    EXPECT_EQ(Member(events.items()[i], "event_type")->text(), want.event_type);
  }
  // A fancy type as a filter, query-escaped the way the exporter does it.
  httplib::Result res = client_->Get(
      "/api/plugin/events/"
      "cam?type=Bewegung%2FT%C3%BCr+%5C+100%25+%2B+%23%3D%3F");
  ASSERT_TRUE(res);
  json::Value typed;
  ASSERT_FALSE(json::Parse(res->body, &typed)) << res->body;
  EXPECT_EQ(typed.items().size(), 2u) << res->body;
}

TEST_F(SimServiceTest, TokenGuardsThePluginAPI) {
  SimOptions options;
  options.token = "s3cret";
  Serve(options);
  const std::string beat = R"({"ready":true,"health":"ok"})";
  struct Case {
    const char* authorization;  // null: no header
    int want;
  };
  // The scheme is matched with its case, and the token alone is not enough. A `want` of 0 stands
  // for each endpoint's own success status, 200 for the query and 204 for the heartbeat.
  for (const Case& c : {Case{nullptr, 401}, Case{"Bearer wrong", 401},
                        Case{"bearer s3cret", 401}, Case{"s3cret", 401},
                        Case{"Bearer s3cret", 0}}) {
    httplib::Headers headers;
    if (c.authorization) headers.emplace("Authorization", c.authorization);
    httplib::Result get = client_->Get("/api/plugin/events/cam", headers);
    httplib::Result post = client_->Post("/api/plugin/heartbeat", headers, beat,
                                         "application/json");
    ASSERT_TRUE(get && post);
    EXPECT_EQ(get->status, c.want ? c.want : 200) << c.authorization;
    EXPECT_EQ(post->status, c.want ? c.want : 204) << c.authorization;
  }
  // The debug endpoints stay open.
  EXPECT_EQ(Member(GetJSON("/debug/stats"), "unauthorized")->text(), "8");
}

TEST_F(SimServiceTest, RecordsHeartbeats) {
  Serve(SimOptions{});
  json::Value last = GetJSON("/debug/last-heartbeat");
  EXPECT_EQ(Member(last, "count")->text(), "0");
  EXPECT_EQ(Member(last, "when")->type(), json::Value::Type::kNull);

  const std::string body =
      R"({"ready":false,"health":"post webhook: HTTP 500"})";
  httplib::Result res =
      client_->Post("/api/plugin/heartbeat", body, "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  // The same body as before, refused for its content type alone.
  res = client_->Post("/api/plugin/heartbeat", body, "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  res = client_->Post("/api/plugin/heartbeat", R"({"ready":1,"health":""})",
                      "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);

  last = GetJSON("/debug/last-heartbeat");
  // The two refused posts neither raised the count nor replaced the recorded heartbeat; they show
  // up in bad_requests below.
  EXPECT_EQ(Member(last, "count")->text(), "1");
  EXPECT_FALSE(Member(last, "ready")->boolean());
  EXPECT_EQ(Member(last, "health")->text(), "post webhook: HTTP 500");
  EXPECT_EQ(Member(last, "body")->text(), body);
  EXPECT_EQ(Member(last, "when")->type(), json::Value::Type::kString);

  json::Value stats = GetJSON("/debug/stats");
  EXPECT_EQ(Member(stats, "heartbeats")->text(), "1");
  EXPECT_EQ(Member(stats, "bad_requests")->text(), "2");
}

TEST_F(SimServiceTest, InjectsFailuresAndCountsQueries) {
  SimOptions options;
  // A rate of 1 fails each of the three requests, so the result does not depend on chance.
  options.fail_rate = 1;
  Serve(options);
  for (int i = 0; i < 3; ++i) {
    httplib::Result res = client_->Get("/api/plugin/events/cam");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
  }
  json::Value stats = GetJSON("/debug/stats");
  EXPECT_EQ(Member(stats, "injected_failures")->text(), "3");
  // An injected failure is not counted as a query.
  EXPECT_EQ(Member(stats, "queries")->text(), "0");
  // Failed before the camera was looked at.
  EXPECT_TRUE(Member(stats, "events")->members().empty());
}

}  // namespace
}  // namespace tools::sim
