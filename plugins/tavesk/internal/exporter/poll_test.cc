/*
 * Runs single poll cycles of an exporter against a fake recorder and a fake webhook on loopback,
 * then checks the requests sent, the deliveries accepted, the cursor and the error. A test scripts
 * the two servers' answers, changes the exporter's settings before the cycle starts, polls once
 * from a given cursor and reads back what the servers recorded. Later tests swap in a client with
 * a short time-out, a cancellable context, or a fake clock with an observer that notes each call.
 * Tests whose handlers block must release them before the servers are destroyed. The last test
 * sends heartbeats, which involve the recorder alone.
 */
#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter.h"
#include "exporter/testing/fake_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/escape.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/raw_listener.h"
#include "sidecar/testing/reference_signatures.h"

namespace exporter {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The upper time bound passed to nearly all cycles here. It shows up as to=9999 in the expected
// queries, so the two must change together.
constexpr std::int64_t kToMS = 9999;

// Channel 2 and an active state differ from zero and false, so a field lost on the way to the
// webhook shows up when the bodies are compared.
Event Ev(std::string id, std::int64_t timeMS) {
  return Event{std::move(id), timeMS, 2, "motion", true};
}

// `n` events named prefix0, prefix1, ... at times from, from+1, ...
std::vector<Event> Events(const std::string& prefix, int n, std::int64_t from) {
  std::vector<Event> events;
  // Events("e", 100, 1) ends with e99 at time 100, which is why a cursor after that page reads
  // (100, [e99]).
  for (int i = 0; i < n; ++i) events.push_back(Ev(prefix + std::to_string(i), from + i));
  return events;
}

std::vector<Event> Concat(std::vector<Event> a, const std::vector<Event>& b) {
  // `a` is the function's own copy, so the caller's list stays as it was.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sets only the body; the status stays at the reply's default, which the tests rely on to be a
// success.
test_support::Reply Page(const std::vector<Event>& events) {
  test_support::Reply reply;
  reply.body = platform::json::Marshal(events);
  return reply;
}

// Gives failed cursor checks a readable form, for example (5, [a, b]).
std::string Describe(const Cursor& c) {
  std::string s = "(" + std::to_string(c.FromMS) + ", [";
  for (std::size_t i = 0; i < c.SeenIDs.size(); ++i) {
    s += (i == 0 ? "" : ", ") + c.SeenIDs[i];
  }
  return s + "])";
}

// A recorder and a webhook on loopback and an exporter pointed at them.
struct Rig {
  // The exporter keeps the address of this rig's client, so a rig has to stay where it was built.
  // Tests may overwrite the exporter's fields afterwards, as long as they do so before polling.
  Rig(test_support::Script recorderScript, test_support::Script webhookScript)
      : recorder(std::move(recorderScript), test_support::kKeepAlive),
        webhook(std::move(webhookScript), test_support::kKeepAlive) {
    e.Client = &client;
    e.OmrikBaseURL = recorder.URL();
    e.OmrikToken = "rec-token";
    e.WebhookURL = webhook.URL("/hook");
    e.CameraID = "cam";
  }

  // One cycle with a context that is never cancelled; tests about stopping call PollOnce directly
  // with their own.
  platform::Error Poll(const Cursor& start, Cursor* next) {
    return e.PollOnce(platform::Context::Background(), start, kToMS, next);
  }

  test_support::Server recorder;
  test_support::Server webhook;
  // Declared after the servers so that its connections close first.
  platform::Client client;
  // Last, so that it goes away before the client it points to.
  Exporter e;
};

// The required fields are checked in order before any request; blanks
// around a real value pass, and the value is used as it is.
TEST(PollOnce, ChecksTheRequiredFieldsFirstInOrder) {
  struct Case {
    const char* name;
    const char* base;  // nullptr: the rig's own value
    const char* hook;
    const char* camera;
    std::string want;  // "" for a cycle that runs
  };
  const Case cases[] = {
      {"all set", nullptr, nullptr, nullptr, ""},
      {"blank base URL", "   ", nullptr, nullptr, "omrik_base_url is required"},
      {"all empty", "", "", "", "omrik_base_url is required"},
      {"blank webhook URL", nullptr, "\t\n", nullptr, "webhook_url is required"},
      {"blank camera", nullptr, nullptr, "\u3000", "camera_id is required"},
      {"camera with blanks around it", nullptr, nullptr, " cam1 ", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The page is empty, so a cycle that passes the checks makes exactly one recorder request and
    // no delivery.
    Rig rig(test_support::Replies({Page({})}), test_support::Accept());
    if (tc.base != nullptr) rig.e.OmrikBaseURL = tc.base;
    if (tc.hook != nullptr) rig.e.WebhookURL = tc.hook;
    if (tc.camera != nullptr) rig.e.CameraID = tc.camera;
    const Cursor start{7, {"a"}};
    // Starts out wrong on purpose: PollOnce must overwrite it with the start cursor even when a
    // missing field stops it before the first request.
    Cursor next{1, {"junk"}};
    platform::Error err = rig.Poll(start, &next);
    EXPECT_TRUE(next.Equal(start)) << Describe(next);
    EXPECT_EQ(rig.webhook.count(), 0u);
    if (!tc.want.empty()) {
      EXPECT_EQ(err.message(), tc.want);
      // A rejected setting must be noticed before anything is sent.
      EXPECT_EQ(rig.recorder.count(), 0u);
      continue;
    }
    EXPECT_FALSE(err) << err.message();
    const std::vector<test_support::Received> got = rig.recorder.requests();
    ASSERT_EQ(got.size(), 1u);
    // The blanks around " cam1 " must still be in the path, in escaped form; trimming serves only
    // the check for blank values.
    EXPECT_EQ(got[0].Path(), "/api/plugin/events/" +
                                 platform::EscapePathSegment(rig.e.CameraID));
  }
}

// Pages of the configured size, up to the configured number per cycle;
// values out of range mean 100 events and 10 pages.
TEST(PollOnce, PageSizeAndPageCountHaveBoundsAndDefaults) {
  struct Case {
    std::int64_t pageSize, maxPages, wantSize, wantPages;
  };
  // The limits themselves, 500 events and 100 pages, are accepted. One more is not cut down to the
  // limit but replaced by the default: 501 gives 100, and 101 pages give 10.
  const Case cases[] = {
      {0, 0, 100, 10},     {1, 1, 1, 1},       {500, 100, 500, 100},
      {501, 101, 100, 10}, {-5, -1, 100, 10},  {INT64_MAX, INT64_MIN, 100, 10},
  };
  // Every page is full, of events that the cursor already covers, so the
  // cycle runs to its page limit without a delivery.
  const test_support::Script fullPages = [](std::size_t, const test_support::Received& req) {
    const std::string query = req.Query();
    const std::size_t at = query.find("limit=");
    // "limit=" is six characters long and stoi stops at the next "&", so limit=100&to=9999 yields
    // 100. Without a limit the page would be empty and the cycle would end after one request,
    // failing the count.
    const int limit = at == std::string::npos ? 0 : std::stoi(query.substr(at + 6));
    // The times run from 1 to at most 500, below the cursor's 1000 used here, so the whole page is
    // skipped although it is full.
    return Page(Events("old", limit, 1));
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.pageSize) + ", " + std::to_string(tc.maxPages));
    Rig rig(fullPages, test_support::Accept());
    rig.e.PageSize = tc.pageSize;
    rig.e.MaxPagesPerPoll = tc.maxPages;
    Cursor next;
    ASSERT_FALSE(rig.Poll(Cursor{1000, {}}, &next));
    const std::vector<test_support::Received> got = rig.recorder.requests();
    // Full pages never end the cycle early, so the number of requests is the page limit in force.
    EXPECT_EQ(static_cast<std::int64_t>(got.size()), tc.wantPages);
    for (const test_support::Received& r : got) {
      // The "&" after the number is needed: without it an expected limit=1 would also match
      // limit=100.
      EXPECT_THAT(r.Query(), HasSubstr("limit=" + std::to_string(tc.wantSize) + "&"));
    }
    EXPECT_EQ(rig.webhook.count(), 0u);
  }
}

// Each case polls once and compares four things: the error, the cursor, the exact page queries and
// the accepted deliveries with their bodies. Comparing the list of queries also fixes how many
// pages were fetched.
TEST(PollOnce, Cycles) {
  struct Case {
    const char* name;
    Cursor start = {};
    std::vector<test_support::Reply> pages;  // answers in order; the last repeats
    std::vector<int> hookStatuses = {200};  // the same
    std::vector<Event> want;  // accepted deliveries, in order
    Cursor wantCursor;
    std::vector<std::string> queries;  // of the page requests, in order
    std::string wantErr = "";
  };
  // The query from an empty cursor: nothing has been delivered yet, so there is no after_id. Later
  // pages carry the ID and time of the last delivery.
  const std::string first = "from=0&limit=100&to=9999";
  // A full page at one time, ending with b.
  std::vector<Event> sameTime;
  std::vector<std::string> sameTimeIDs;
  for (int i = 0; i < 100; ++i) {
    // The page ends with b although b sorts before the x names, so after_id=b on the next query
    // shows that the last delivery counts and not the greatest ID.
    sameTime.push_back(Ev(i < 99 ? "x" + std::to_string(i) : "b", 5));
    // As the whole page shares time 5, the final cursor has to remember all 100 IDs, in order of
    // delivery.
    sameTimeIDs.push_back(sameTime.back().ID);
  }

  // In the webhook failure case e0 is covered by the start cursor and skipped. e1 and e2 get 200
  // and e3 gets 500, so the cursor stops at (3, [e2]) and no second page is asked for. The fourth
  // status, 200, would expose a cycle that carried on. In the fetch failure case the 503 has an
  // event in its body, which must not be delivered.
  const Case cases[] = {
      {.name = "two pages of new events",
       .pages = {Page(Events("e", 100, 1)), Page(Events("f", 30, 101))},
       .want = Concat(Events("e", 100, 1), Events("f", 30, 101)),
       .wantCursor = {130, {"f29"}},
       .queries = {first, "after_id=e99&from=100&limit=100&to=9999"}},
      {.name = "a full page already delivered is fetched up to the page limit",
       .start = {100, {"e99"}},
       .pages = {Page(Events("e", 100, 1))},
       .want = {},
       .wantCursor = {100, {"e99"}},
       .queries = std::vector<std::string>(
           10, "after_id=e99&from=100&limit=100&to=9999")},
      {.name = "webhook failure on the third new event",
       .start = {1, {"e0"}},
       .pages = {Page(Events("e", 100, 1)), Page({})},
       .hookStatuses = {200, 200, 500, 200},
       .want = {Ev("e1", 2), Ev("e2", 3)},
       .wantCursor = {3, {"e2"}},
       .queries = {"after_id=e0&from=1&limit=100&to=9999"},
       .wantErr = "post webhook: HTTP 500"},
      {.name = "fetch failure on the second page",
       .pages = {Page(Events("e", 100, 1)), {503, R"([{"id":"z","time_ms":500}])"}},
       .want = Events("e", 100, 1),
       .wantCursor = {100, {"e99"}},
       .queries = {first, "after_id=e99&from=100&limit=100&to=9999"},
       .wantErr = "fetch events: HTTP 503"},
      {.name = "an event older than one delivered is skipped",
       .start = {1, {}},
       .pages = {Page({Ev("a", 5), Ev("b", 3)})},
       .want = {Ev("a", 5)},
       .wantCursor = {5, {"a"}},
       .queries = {"from=1&limit=100&to=9999"}},
      {.name = "an ID is delivered once per time",
       .start = {1, {}},
       .pages = {Page({Ev("a", 5), Ev("b", 5), Ev("a", 5)})},
       .want = {Ev("a", 5), Ev("b", 5)},
       .wantCursor = {5, {"a", "b"}},
       .queries = {"from=1&limit=100&to=9999"}},
      {.name = "an ID at a later time is delivered again",
       .start = {1, {}},
       .pages = {Page({Ev("a", 5), Ev("a", 7)})},
       .want = {Ev("a", 5), Ev("a", 7)},
       .wantCursor = {7, {"a"}},
       .queries = {"from=1&limit=100&to=9999"}},
      {.name = "IDs seen at the start position stay skipped",
       .start = {5, {"a"}},
       .pages = {Page({Ev("a", 5), Ev("b", 5), Ev("z", 4)})},
       .want = {Ev("b", 5)},
       .wantCursor = {5, {"a", "b"}},
       .queries = {"after_id=a&from=5&limit=100&to=9999"}},
      {.name = "the next page starts after the last delivery",
       .pages = {Page(sameTime), Page({})},
       .want = sameTime,
       .wantCursor = {5, sameTimeIDs},
       .queries = {first, "after_id=b&from=5&limit=100&to=9999"}},
      {.name = "a short page ends the cycle even when all of it was skipped",
       .start = {10, {}},
       .pages = {Page({Ev("a", 1), Ev("b", 2)})},
       .want = {},
       .wantCursor = {10, {}},
       .queries = {"from=10&limit=100&to=9999"}},
      {.name = "a page longer than the page size is processed whole",
       .pages = {Page(Events("e", 150, 1)), Page({})},
       .want = Events("e", 150, 1),
       .wantCursor = {150, {"e149"}},
       .queries = {first, "after_id=e149&from=150&limit=100&to=9999"}},
      {.name = "events later than the upper bound are delivered",
       .pages = {Page({Ev("a", kToMS + 1)})},
       .want = {Ev("a", kToMS + 1)},
       .wantCursor = {kToMS + 1, {"a"}},
       .queries = {first}},
      {.name = "no events",
       .start = {3, {"a"}},
       .pages = {{200, "null"}},
       .want = {},
       .wantCursor = {3, {"a"}},
       .queries = {"after_id=a&from=3&limit=100&to=9999"}},
  };

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<test_support::Reply> hook;
    // Only the statuses matter to these cases, so the webhook's answers have empty bodies.
    for (int status : tc.hookStatuses) hook.push_back({status, ""});
    Rig rig(test_support::Replies(tc.pages), test_support::Replies(hook));
    const Cursor start = tc.start;
    Cursor next;
    platform::Error err = rig.Poll(start, &next);

    if (tc.wantErr.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), tc.wantErr);
    }
    EXPECT_TRUE(next.Equal(tc.wantCursor))
        << Describe(next) << " want " << Describe(tc.wantCursor);
    EXPECT_TRUE(start.Equal(tc.start)) << "the given cursor changed";

    std::vector<std::string> queries;
    for (const test_support::Received& r : rig.recorder.requests()) {
      // The part before "?" is compared apart from the query, because method and path are the same
      // for each case.
      EXPECT_EQ(r.method + " " + r.target.substr(0, r.target.find('?')),
                "GET /api/plugin/events/cam");
      queries.push_back(r.Query());
    }
    EXPECT_EQ(queries, tc.queries);

    std::vector<std::string> got, want;
    for (const test_support::Received& r : rig.webhook.requests()) {
      // The server records refused requests as well; they are left out because tc.want lists only
      // what was accepted.
      if (r.status != 200) continue;
      // ID and body go into one string, so a right body under a wrong delivery ID still fails.
      got.push_back(r.Header("X-Omrik-Delivery-Id") + " " + r.body);
    }
    for (const Event& ev : tc.want) {
      std::string body;
      // The expected body is made by the same marshalling as the sent one, so this checks which
      // payload goes out; the exact JSON text is pinned by the signed payload test.
      body = platform::json::Marshal(WebhookPayload{std::string(kPluginID), "cam", "cam:" + ev.ID, ev});
      want.push_back("cam:" + ev.ID + " " + body);
    }
    EXPECT_EQ(got, want);
  }
}

TEST(PollOnce, WebhookRequestIsTheSignedPayload) {
  // The extra member has no place in the expected body below: what the recorder sends beyond the
  // known fields is not passed on.
  const std::string page =
      R"([{"id":"a<&>","time_ms":5,"channel":-3,"event_type":"line cross",)"
      R"("active":true,"extra":{"x":1}}])";
  const std::string wantBody =
      R"({"plugin_id":"com.velquor.tavesk","camera_id":" cam 1 ",)"
      R"("delivery_id":" cam 1 :a\u003c\u0026\u003e","event":{)"
      R"("id":"a\u003c\u0026\u003e","time_ms":5,"channel":-3,)"
      R"("event_type":"line cross","active":true}})";

  // A single space is a secret like another and still yields a signature; only the empty string
  // turns signing off.
  for (const std::string secret : {"s3cret", " ", ""}) {
    SCOPED_TRACE("secret \"" + secret + "\"");
    Rig rig(test_support::Replies({{200, page}}), test_support::Accept());
    rig.e.CameraID = " cam 1 ";
    rig.e.WebhookSecret = secret;
    Cursor next;
    ASSERT_FALSE(rig.Poll(Cursor{}, &next));
    ASSERT_EQ(rig.webhook.count(), 1u);
    const test_support::Received got = rig.webhook.requests()[0];

    EXPECT_EQ(got.RequestLine(), "POST /hook HTTP/1.1");
    EXPECT_EQ(got.body, wantBody);
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_EQ(got.Header("X-Omrik-Plugin"), "com.velquor.tavesk");
    // HTTP drops the space in front of a header value.
    EXPECT_EQ(got.Header("X-Omrik-Delivery-Id"), "cam 1 :a<&>");
    if (secret.empty()) {
      EXPECT_FALSE(got.Has("X-Omrik-Signature"));
    } else {
      EXPECT_THAT(got.Header("X-Omrik-Signature"), MatchesRegex("sha256=[0-9a-f]{64}"));
      // Computed from the body as received, so it fails if the bytes signed differ from the bytes
      // sent.
      EXPECT_EQ(got.Header("X-Omrik-Signature"),
                "sha256=" + sidecar::test_support::ReceiverHmac(secret, got.body));
    }
    // The recorder's token is for the recorder alone.
    EXPECT_FALSE(got.Has("Authorization"));
    EXPECT_EQ(rig.recorder.requests()[0].Header("Authorization"), "Bearer rec-token");
  }
}

// The exporter's Standard Webhooks key reaches the sender; without one, no
// such header goes out.
TEST(PollOnce, StandardWebhooksHeadersOnlyWithAKey) {
  const std::string page =
      R"([{"id":"e-1","time_ms":5,"channel":0,"event_type":"m","active":true}])";
  // The secret stays set in both rounds, which shows that the plugin's own signature does not
  // depend on the Standard Webhooks key.
  for (const std::string key : {"k3y", ""}) {
    SCOPED_TRACE("key \"" + key + "\"");
    Rig rig(test_support::Replies({{200, page}}), test_support::Accept());
    rig.e.WebhookSecret = "s3cret";
    rig.e.WebhookStandardKey = key;
    Cursor next;
    ASSERT_FALSE(rig.Poll(Cursor{}, &next));
    ASSERT_EQ(rig.webhook.count(), 1u);
    const test_support::Received got = rig.webhook.requests()[0];
    EXPECT_EQ(got.Header("X-Omrik-Signature"),
              "sha256=" + sidecar::test_support::ReceiverHmac("s3cret", got.body));
    if (key.empty()) {
      EXPECT_FALSE(got.Has("webhook-id"));
      EXPECT_FALSE(got.Has("webhook-timestamp"));
      EXPECT_FALSE(got.Has("webhook-signature"));
      continue;
    }
    // The same delivery ID as in the plugin's own header, so a receiver can recognise a repeat by
    // either.
    EXPECT_EQ(got.Header("webhook-id"), "cam:e-1");
    // The sender chooses the time, so the test reads it from the request and puts it into the
    // signed text: ID, time and body joined by dots, beginning cam:e-1. here.
    const std::string ts = got.Header("webhook-timestamp");
    ASSERT_THAT(ts, MatchesRegex("[0-9]+"));
    EXPECT_EQ(got.Header("webhook-signature"),
              sidecar::test_support::ReceiverStandardSignature(
                  key, "cam:e-1." + ts + "." + got.body));
  }
}

TEST(PollOnce, OneWebhookConnectionServesTheWholeCycle) {
  // 100 events fill the first page and 50 leave the second one short, so the connection has to
  // last across a page fetch as well as between deliveries.
  Rig rig(test_support::Replies({Page(Events("e", 100, 1)), Page(Events("f", 50, 101))}),
          test_support::Accept());
  Cursor next;
  ASSERT_FALSE(rig.Poll(Cursor{}, &next));
  const std::vector<test_support::Received> got = rig.webhook.requests();
  // Stops the test here on a wrong count, since got[0] is read below.
  ASSERT_EQ(got.size(), 150u);
  std::vector<int> ports;
  for (const test_support::Received& r : got) ports.push_back(r.remote_port);
  // A second connection would come from another client port, so one port for all 150 requests
  // means that one connection was reused.
  EXPECT_THAT(ports, Each(got[0].remote_port));
}

// Both the events query and the deliveries go through the exporter's own
// client: its overall time-out ends a request that the other side never
// answers, where the default client would wait for ever.
TEST(PollOnce, RequestsGoThroughTheExportersClient) {
  struct Case {
    const char* name;
    bool recorderHangs;
    std::string wantErr;
  };
  const Case cases[] = {
      {"recorder never answers", true, "fetch events: "},
      {"webhook never answers", false, "post webhook: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;  // guarded by mu
    auto hang = [&](const test_support::Reply& reply) -> test_support::Script {
      // The reply is captured by value because it is a parameter of the outer lambda and is gone
      // once that returns; the mutex, condition variable and flag belong to the loop body and
      // outlive the servers.
      return [&, reply](std::size_t, const test_support::Received&) {
        std::unique_lock<std::mutex> lock(mu);
        // Bounded, so that a client without a time-out fails the test
        // instead of hanging it.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
        return reply;
      };
    };
    const test_support::Reply page = Page({Ev("a", 1)});
    // Only one side hangs in each round, so the prefix of the error tells which request was cut
    // off.
    Rig rig(tc.recorderHangs ? hang(page) : test_support::Replies({page}),
            tc.recorderHangs ? test_support::Accept() : hang({200, ""}));
    // Its 200 ms are far below the handler's 10 s, so the time-out comes first by a wide margin.
    // Declared after the rig, this client is destroyed before the servers.
    platform::Client quick(
        platform::ClientOptions{.timeout = std::chrono::milliseconds(200)});
    rig.e.Client = &quick;
    Cursor next;
    platform::Error err = rig.Poll(Cursor{}, &next);
    {
      std::lock_guard<std::mutex> lock(mu);
      // Frees the handler still waiting for the request given up, so that the rig can shut down
      // without sitting out the ten seconds.
      released = true;
    }
    cv.notify_all();
    // Through the default client the request would end only when released,
    // and the cycle would succeed.
    EXPECT_THAT(err.message(), StartsWith(tc.wantErr));
    // Nothing was accepted in either round, so the cursor must not have moved.
    EXPECT_TRUE(next.Equal(Cursor{})) << Describe(next);
  }
}

TEST(PollOnce, CancelledContextEndsTheCycleWithTheCursorAsAdvanced) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::function<void()> cancelNow = cancel;
  // The second page request cancels the cycle's context. Whether that
  // request still gets its answer is a race; either way nothing after it is
  // sent and the cursor keeps the deliveries of the first page.
  test_support::Script recorder = [cancelNow](std::size_t n, const test_support::Received&) {
    // With a page size of 2 this page is full, so the cycle goes on to ask for the second one,
    // where the stop happens.
    if (n == 0) return Page({Ev("a", 1), Ev("b", 2)});
    cancelNow();
    return Page({Ev("c", 3)});
  };
  Rig rig(recorder, test_support::Accept());
  rig.e.PageSize = 2;
  Cursor next;
  platform::Error err = rig.e.PollOnce(ctx, Cursor{}, kToMS, &next);
  EXPECT_TRUE(err.Is(platform::ErrorKind::kCanceled)) << err.message();
  EXPECT_TRUE(next.Equal(Cursor{2, {"b"}})) << Describe(next);
  EXPECT_EQ(rig.recorder.count(), 2u);
  // Only a and b went out; c must not be sent even if its page still arrived.
  EXPECT_EQ(rig.webhook.count(), 2u);
}

// Notes every call of a cycle, one line each; times in whole milliseconds.
class NotingObserver final : public CycleObserver {
 public:
  void RequestTimed(CycleRequest request,
                    platform::SteadyClock::duration took) override {
    // The cast cuts off fractions of a millisecond; under the fake clock the times are whole
    // anyway, such as 30 or 20.
    notes.push_back(Name(request) + " " +
                    std::to_string(std::chrono::duration_cast<
                                       std::chrono::milliseconds>(took)
                                       .count()) +
                    "ms");
  }
  void Delivered(const Event& ev) override {
    notes.push_back("delivered " + ev.ID);
  }
  void DeliveryFailed(const WebhookPayload& payload,
                      sidecar::Outcome::Kind why) override {
    notes.push_back("failed " + payload.DeliveryID + " " + Name(why));
  }
  void Retrying(CycleRequest request) override {
    notes.push_back("retry " + Name(request));
  }
  void MoreWaiting() override { notes.push_back("more waiting"); }

  std::vector<std::string> notes;

 private:
  static std::string Name(CycleRequest r) {
    return r == CycleRequest::kEvents ? "events" : "webhook";
  }
  static std::string Name(sidecar::Outcome::Kind k) {
    // The switch has no default, so a compiler that checks for this can point out a kind added
    // later; such a value would be noted as "?".
    switch (k) {
      case sidecar::Outcome::Kind::kAnswered: return "status";
      case sidecar::Outcome::Kind::kTransport: return "transport";
      case sidecar::Outcome::Kind::kNotSent: return "request";
    }
    return "?";
  }
};

// The observer hears of each request as it ends, timed on the exporter's
// clock (which the fake peers move as they answer), of each retry, of each
// delivery, and of which delivery failed for good and why.
TEST(PollOnce, TellsTheObserverHowEachRequestEnded) {
  struct Case {
    const char* name;
    test_support::Reply page;
    std::vector<int> hookStatuses = {200};  // in order; the last repeats
    std::string hookURL = "";               // "": the rig's webhook
    int retries = 0;
    std::int64_t pageSize = 0;  // 0: the default
    std::vector<std::string> want;
  };
  const test_support::Reply twoEvents = Page({Ev("a", 1), Ev("b", 2)});
  // With answers of 503 and two retries there are three attempts, two "retry" lines and a single
  // "failed" line at the end. For the closed port the time is 0ms, as no fake peer is there to
  // move the clock. An ID with a line break leads to no request, so there is a failure but no
  // "webhook" line.
  const Case cases[] = {
      {.name = "two deliveries",
       .page = twoEvents,
       .want = {"events 30ms", "webhook 20ms", "delivered a", "webhook 20ms",
                "delivered b"}},
      {.name = "a full page at the bound on pages: more may wait",
       .page = twoEvents,
       .pageSize = 2,
       .want = {"events 30ms", "webhook 20ms", "delivered a", "webhook 20ms",
                "delivered b", "events 30ms", "more waiting"}},
      {.name = "an answer outside 2xx",
       .page = twoEvents,
       .hookStatuses = {200, 500},
       .want = {"events 30ms", "webhook 20ms", "delivered a", "webhook 20ms",
                "failed cam:b status"}},
      {.name = "a failed query delivers nothing",
       .page = {503, ""},
       .want = {"events 30ms"}},
      {.name = "no answer at all",
       .page = twoEvents,
       .hookURL = "http://127.0.0.1:" +
                  std::to_string(platform::test_support::ClosedPort()) +
                  "/hook",
       .want = {"events 30ms", "webhook 0ms", "failed cam:a transport"}},
      {.name = "a delivery ID that cannot be a header value is not sent",
       .page = Page({Ev("a\nb", 1)}),
       .want = {"events 30ms", "failed cam:a\nb request"}},
      {.name = "a retry that succeeds is no failure",
       .page = Page({Ev("a", 1)}),
       .hookStatuses = {503, 200},
       .retries = 1,
       .want = {"events 30ms", "webhook 20ms", "retry webhook", "webhook 20ms",
                "delivered a"}},
      {.name = "the reason is the last attempt's",
       .page = Page({Ev("a", 1)}),
       .hookStatuses = {503},
       .retries = 2,
       .want = {"events 30ms", "webhook 20ms", "retry webhook", "webhook 20ms",
                "retry webhook", "webhook 20ms", "failed cam:a status"}},
      {.name = "a failed query is retried too",
       .page = {503, ""},
       .retries = 1,
       .want = {"events 30ms", "retry events", "events 30ms"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::test_support::FakeClock clock;
    // A wait between attempts ends at once; the peers move the clock.
    clock.JumpOnWait([] {});
    test_support::Script page = [&](std::size_t, const test_support::Received&) {
      // 30 ms here and 20 ms in the webhook make the two kinds of request differ in time too, so a
      // mixed-up measurement would show.
      clock.Advance(std::chrono::milliseconds(30));
      return tc.page;
    };
    test_support::Script hook = [&](std::size_t n, const test_support::Received&) {
      clock.Advance(std::chrono::milliseconds(20));
      // Past the end of the list the last status repeats, so {503} fails the first attempt and
      // both retries.
      return test_support::Reply{tc.hookStatuses[std::min(n, tc.hookStatuses.size() - 1)],
                         ""};
    };
    Rig rig(page, hook);
    if (!tc.hookURL.empty()) rig.e.WebhookURL = tc.hookURL;
    rig.e.RetryAttempts = tc.retries;
    rig.e.PageSize = tc.pageSize;
    // Two pages are enough to reach the bound. With a page size of 2 both fetches return the same
    // full page; the second one is skipped as already delivered and the cycle ends with "more
    // waiting". With the default size the page is short and the cycle ends after one.
    rig.e.MaxPagesPerPoll = 2;
    NotingObserver observer;
    rig.e.Clock = &clock;
    rig.e.Observer = &observer;
    Cursor next;
    (void)rig.Poll(Cursor{}, &next);
    // Only the observer's notes are compared; the error of the cycle is dropped on purpose, as
    // other tests cover it.
    EXPECT_EQ(observer.notes, tc.want);
  }
}

// A stop (the cycle's context cancelled) while the webhook has not yet
// answered ends the cycle with its error, but tells the observer of no
// failed delivery: the webhook did not fail.
TEST(PollOnce, AStopDuringADeliveryIsNoDeliveryFailure) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::function<void()> cancelNow = cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  test_support::Script hook = [&](std::size_t, const test_support::Received&) {
    // The stop comes before the answer, which is then held back, so the request ends by
    // cancellation and not with a 200.
    cancelNow();
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    return test_support::Reply{200, ""};
  };
  Rig rig(test_support::Replies({Page({Ev("a", 1)})}), hook);
  NotingObserver observer;
  rig.e.Observer = &observer;
  Cursor next;
  platform::Error err = rig.e.PollOnce(ctx, Cursor{}, kToMS, &next);
  {
    std::lock_guard<std::mutex> lock(mu);
    // PollOnce has returned by now, but the handler is still waiting and must be let go before the
    // rig is torn down.
    released = true;
  }
  cv.notify_all();
  EXPECT_TRUE(err.Is(platform::ErrorKind::kCanceled)) << err.message();
  // The two notes are the timed query and the timed webhook request: an interrupted request is
  // still timed, but there is neither a "failed" nor a "delivered" line.
  ASSERT_EQ(observer.notes.size(), 2u);
  // Only the start is compared, as this test runs on the real clock and the milliseconds vary.
  EXPECT_THAT(observer.notes[0], StartsWith("events "));
  EXPECT_THAT(observer.notes[1], StartsWith("webhook "));
}

TEST(Heartbeat, PassesReadyAndHealthToTheRecorder) {
  // The first heartbeat gets 204, which counts as success though it is not 200; the second gets
  // 503, which must come back as an error.
  Rig rig(test_support::Replies({{204, ""}, {503, "busy"}}), test_support::Accept());
  // A base URL with a path and a final slash: the request must go to /rec/api/plugin/heartbeat,
  // with the prefix kept and no doubled slash.
  rig.e.OmrikBaseURL = rig.recorder.URL("/rec/");
  const platform::Context ctx = platform::Context::Background();

  EXPECT_FALSE(rig.e.Heartbeat(ctx, false, "fetch events: HTTP 503"));
  EXPECT_EQ(rig.e.Heartbeat(ctx, true, "ok").message(), "post heartbeat: HTTP 503");

  const std::vector<test_support::Received> got = rig.recorder.requests();
  // One request per call, so the 503 was not answered with a second try.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].RequestLine(), "POST /rec/api/plugin/heartbeat HTTP/1.1");
  // The health text is passed on word for word, even when it is itself an error message.
  EXPECT_EQ(got[0].body, R"({"ready":false,"health":"fetch events: HTTP 503"})");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer rec-token");
  EXPECT_EQ(got[1].body, R"({"ready":true,"health":"ok"})");
  EXPECT_EQ(rig.webhook.count(), 0u);
}

}  // namespace
}  // namespace exporter
