#include "exporter/retry.h"

#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter.h"
#include "exporter/testing/fake_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/latch.h"
#include "sidecar/testing/reference_signatures.h"

namespace exporter {
namespace {

using platform::SteadyClock;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Kind = sidecar::Outcome::Kind;

constexpr std::int64_t kToMS = 9999;
// Wed, 16 Dec 2026 12:00:00 GMT
constexpr std::int64_t kNowUnix = 1797422400;
constexpr std::uint64_t kMaxRandom = std::numeric_limits<std::uint64_t>::max();

sidecar::Outcome Answer(int status, std::string retryAfter = "") {
  return {Kind::kAnswered, status, std::move(retryAfter)};
}

TEST(Retry, WhichFailuresAreWorthAnotherAttempt) {
  struct Case {
    sidecar::Outcome failed;
    bool want;
  };
  const Case cases[] = {
      {{Kind::kTransport}, true},
      {{Kind::kNotSent}, false},
      {Answer(408), true},
      {Answer(429), true},
      {Answer(500), true},
      {Answer(502), true},
      {Answer(503), true},
      {Answer(504), true},
      {Answer(599), true},
      {Answer(300), false},
      {Answer(304), false},
      {Answer(400), false},
      {Answer(401), false},
      {Answer(403), false},
      {Answer(404), false},
      {Answer(409), false},
      {Answer(410), false},
      {Answer(422), false},
      {Answer(600), false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(tc.failed.kind) << " "
                                    << tc.failed.status);
    EXPECT_EQ(worthRetrying(tc.failed), tc.want);
  }
}

TEST(Retry, WaitBeforeEachRetry) {
  struct Case {
    const char* name;
    int k;
    sidecar::Outcome failed;
    std::uint64_t random;
    SteadyClock::duration want;
  };
  const std::uint64_t half = std::uint64_t{1} << 63;
  const Case cases[] = {
      {"first retry at once", 1, Answer(500), kMaxRandom, {}},
      {"first retry after a transport failure", 1, {Kind::kTransport},
       kMaxRandom, {}},
      {"second, no jitter", 2, Answer(500), 0, {}},
      {"second, half", 2, Answer(500), half, milliseconds(100)},
      {"third, half", 3, {Kind::kTransport}, half, milliseconds(200)},
      {"seventh, half: at the bound", 7, Answer(502), half,
       milliseconds(2500)},
      {"tenth, half", 10, Answer(502), half, milliseconds(2500)},
      {"Retry-After seconds on 503, first retry", 1, Answer(503, "7"),
       kMaxRandom, seconds(7)},
      {"Retry-After 0 on 429", 3, Answer(429, "0"), kMaxRandom, {}},
      {"Retry-After date on 429", 1,
       Answer(429, "Wed, 16 Dec 2026 12:00:20 GMT"), 0, seconds(20)},
      {"Retry-After asctime date on 503", 2,
       Answer(503, "Wed Dec 16 12:00:25 2026"), 0, seconds(25)},
      {"Retry-After capped at 30 s", 1, Answer(503, "120"), 0, seconds(30)},
      {"Retry-After date far ahead, capped", 1,
       Answer(503, "Thursday, 17-Dec-26 12:00:00 GMT"), 0, seconds(30)},
      {"Retry-After date past", 2, Answer(503, "Tue, 15 Dec 2026 12:00:00 GMT"),
       half, {}},
      {"unreadable Retry-After: computed, first", 1, Answer(503, "soon"),
       kMaxRandom, {}},
      {"unreadable Retry-After: computed, second", 2, Answer(429, "-1"), half,
       milliseconds(100)},
      {"Retry-After on 500 is not for us", 1, Answer(500, "7"), half, {}},
      {"Retry-After on 408 is not for us", 2, Answer(408, "7"), half,
       milliseconds(100)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(retryWait(tc.k, tc.failed, kNowUnix, tc.random), tc.want);
  }
}

// The computed wait never goes past its ceiling, however the dice fall: the
// largest draw stays within a microsecond under it.
TEST(Retry, ComputedWaitBounds) {
  const milliseconds ceilings[] = {
      milliseconds(0),    milliseconds(200),  milliseconds(400),
      milliseconds(800),  milliseconds(1600), milliseconds(3200),
      milliseconds(5000), milliseconds(5000), milliseconds(5000),
      milliseconds(5000)};
  for (int k = 1; k <= 10; ++k) {
    SCOPED_TRACE(k);
    const SteadyClock::duration ceiling = ceilings[k - 1];
    const SteadyClock::duration top =
        retryWait(k, Answer(500), kNowUnix, kMaxRandom);
    EXPECT_LE(top, ceiling);
    EXPECT_GE(top, ceiling - microseconds(1));
    EXPECT_EQ(retryWait(k, Answer(500), kNowUnix, 0), SteadyClock::duration{});
  }
}

// A clock on which a wait takes no time: each wait is noted, then the clock
// jumps to its end. Wall time starts at kNowUnix and moves with it.
class JumpingClock final : public platform::Clock {
 public:
  SteadyClock::time_point Now() override { return now_; }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point(seconds(kNowUnix)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               now_.time_since_epoch());
  }
  bool WaitUntil(const platform::Context& ctx,
                 SteadyClock::time_point until) override {
    waits.push_back(until - now_);
    if (until > now_) now_ = until;
    return ctx.Done();
  }

  std::vector<SteadyClock::duration> waits;

 private:
  SteadyClock::time_point now_;
};

test_support::Reply Page(const std::vector<Event>& events) {
  test_support::Reply reply;
  reply.body = platform::json::Marshal(events);
  return reply;
}

test_support::Reply WithRetryAfter(int status, std::string value) {
  return test_support::Reply::Written([status, value](httplib::Response& res) {
    res.status = status;
    res.set_header("Retry-After", value);
  });
}

Event Ev(std::string id, std::int64_t timeMS) {
  return Event{std::move(id), timeMS, 2, "motion", true};
}

// A recorder and a webhook on loopback, an exporter pointed at them that
// waits on a jumping clock and draws the largest jitter.
struct Rig {
  Rig(test_support::Script recorderScript, test_support::Script webhookScript, int attempts)
      : recorder(std::move(recorderScript), test_support::kKeepAlive),
        webhook(std::move(webhookScript), test_support::kKeepAlive) {
    e.Client = &client;
    e.OmrikBaseURL = recorder.URL();
    e.WebhookURL = webhook.URL("/hook");
    e.CameraID = "cam";
    e.RetryAttempts = attempts;
    e.Clock = &clock;
    e.Random = [] { return kMaxRandom; };
  }

  platform::Error Poll(Cursor* next) {
    return e.PollOnce(platform::Context::Background(), Cursor{}, kToMS, next);
  }

  // "<delivery ID> <body>" of each webhook request, in order.
  std::vector<std::string> deliveries() const {
    std::vector<std::string> got;
    for (const test_support::Received& r : webhook.requests()) {
      got.push_back(r.Header("X-Omrik-Delivery-Id") + " " + r.body);
    }
    return got;
  }

  test_support::Server recorder;
  test_support::Server webhook;
  // Declared after the servers so that its connections close first.
  platform::Client client;
  JumpingClock clock;
  Exporter e;
};

std::string Delivery(const Event& ev) {
  std::string body;
  body = platform::json::Marshal(WebhookPayload{std::string(kPluginID), "cam", "cam:" + ev.ID, ev});
  return "cam:" + ev.ID + " " + body;
}

// Nothing after the failing event goes out while it is retried, and every
// attempt is the same delivery: same ID, same body bytes, with Standard
// Webhooks headers signed afresh for each.
TEST(PollOnceRetries, KeepOrderAndTheSameDelivery) {
  const Event a = Ev("a", 1), b = Ev("b", 2), c = Ev("c", 3);
  Rig rig(test_support::Replies({Page({a, b, c})}),
          test_support::Replies({{200}, {500}, {502}, {200}}), 3);
  rig.e.WebhookSecret = "s3cret";
  rig.e.WebhookStandardKey = "k3y";
  Cursor next;
  platform::Error err = rig.Poll(&next);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(rig.deliveries(),
            (std::vector<std::string>{Delivery(a), Delivery(b), Delivery(b),
                                      Delivery(b), Delivery(c)}));
  EXPECT_TRUE(next.Equal(Cursor{3, {"c"}}));
  for (const test_support::Received& r : rig.webhook.requests()) {
    EXPECT_EQ(r.Header("webhook-signature"),
              sidecar::test_support::ReceiverStandardSignature(
                  "k3y", r.Header("webhook-id") + "." +
                             r.Header("webhook-timestamp") + "." + r.body));
  }
  // The first retry at once, the second after the largest jitter of 200 ms.
  ASSERT_EQ(rig.clock.waits.size(), 2u);
  EXPECT_EQ(rig.clock.waits[0], SteadyClock::duration{});
  EXPECT_GE(rig.clock.waits[1], milliseconds(200) - microseconds(1));
  EXPECT_EQ(rig.recorder.count(), 1u);
}

// The waits between attempts, read off the clock: Retry-After as sent on the
// wire, then the computed backoff; after the last allowed retry the cycle
// fails with the last answer, as it would without retries.
TEST(PollOnceRetries, WaitOnTheClockThenGiveUpWithTheLastFailure) {
  const Event a = Ev("a", 1);
  Rig rig(test_support::Replies({Page({a})}),
          test_support::Replies({WithRetryAfter(503, "7"),
                         WithRetryAfter(429, "Wed, 16 Dec 2026 12:00:20 GMT"),
                         WithRetryAfter(503, "soon"), {500}, {504}}),
          4);
  Cursor next;
  platform::Error err = rig.Poll(&next);
  EXPECT_EQ(err.message(), "post webhook: HTTP 504");
  EXPECT_TRUE(next.Equal(Cursor{}));
  EXPECT_EQ(rig.deliveries(), std::vector<std::string>(5, Delivery(a)));
  // The date is 20 s after the start, read 7 s in.
  const std::vector<SteadyClock::duration> ceilings = {
      seconds(7), seconds(13), milliseconds(400), milliseconds(800)};
  ASSERT_EQ(rig.clock.waits.size(), ceilings.size());
  for (std::size_t i = 0; i < ceilings.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(rig.clock.waits[i], ceilings[i]);
    EXPECT_GE(rig.clock.waits[i], ceilings[i] - microseconds(1));
  }
}

// The events query is retried the same way: the same page asked again.
TEST(PollOnceRetries, EventsPageAskedAgainAfterAnswerOrBrokenConnection) {
  const std::string page =
      R"([{"id":"a","time_ms":1,"channel":0,"event_type":"m","active":true}])";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(page.size()) +
                         "\r\n\r\n" + page;
  test_support::RawRecorder recorder({
      {"HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n"},
      {"", true},  // hung up without an answer
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[", true},  // cut off
      {ok},
  });
  Rig rig(test_support::Accept(), test_support::Accept(), 3);
  rig.e.OmrikBaseURL = recorder.URL();
  Cursor next;
  platform::Error err = rig.Poll(&next);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(recorder.connections().size(), 4u);
  EXPECT_EQ(rig.webhook.count(), 1u);
  EXPECT_TRUE(next.Equal(Cursor{1, {"a"}}));
}

// The receiver's verdict and a request that cannot be sent fail at once,
// and with no retries allowed (the default) a retryable failure does too:
// one request, no wait, the same error as ever.
TEST(PollOnceRetries, FailAtOnceWhenNotWorthRetryingOrNotAllowed) {
  struct Case {
    const char* name;
    int attempts;
    int status;
    std::string eventID;
    std::size_t wantRequests;
    std::string wantErr;
  };
  const Case cases[] = {
      {"verdict 422", 3, 422, "a", 1, "post webhook: HTTP 422"},
      {"verdict 404", 3, 404, "a", 1, "post webhook: HTTP 404"},
      {"delivery ID cannot be a header value", 3, 200, "a\nb", 0,
       "post webhook: POST "},
      {"no retries by default", 0, 503, "a", 1, "post webhook: HTTP 503"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig(test_support::Replies({Page({Ev(tc.eventID, 1)})}),
            test_support::Replies({WithRetryAfter(tc.status, "1")}), tc.attempts);
    Cursor next;
    platform::Error err = rig.Poll(&next);
    EXPECT_THAT(err.message(), testing::StartsWith(tc.wantErr));
    EXPECT_EQ(rig.webhook.count(), tc.wantRequests);
    EXPECT_TRUE(rig.clock.waits.empty());
    EXPECT_TRUE(next.Equal(Cursor{}));
  }
}

// A clock that stands still: a wait on it ends only when its context does,
// or after a bound that fails the test.
class StillClock final : public platform::Clock {
 public:
  SteadyClock::time_point Now() override { return {}; }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::time_point(seconds(kNowUnix));
  }
  bool WaitUntil(const platform::Context& ctx,
                 SteadyClock::time_point) override {
    waiting.Open();
    ended_by_context = ctx.WaitUntil(SteadyClock::now() + seconds(10));
    return ended_by_context;
  }

  platform::test_support::Latch waiting;
  bool ended_by_context = false;
};

// A shutdown during a wait ends it and the cycle: nothing more is sent, and
// the cursor keeps what was delivered before.
TEST(PollOnceRetries, CancellationEndsAWaitAndTheCycle) {
  Rig rig(test_support::Replies({Page({Ev("a", 1), Ev("b", 2), Ev("c", 3)})}),
          test_support::Replies({{200}, WithRetryAfter(503, "30")}), 3);
  StillClock still;
  rig.e.Clock = &still;
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  Cursor next;
  std::future<platform::Error> cycle = std::async(std::launch::async, [&, &ctx = ctx] {
    return rig.e.PollOnce(ctx, Cursor{}, kToMS, &next);
  });
  ASSERT_TRUE(still.waiting.WaitOpen());
  cancel();
  platform::Error err = cycle.get();
  EXPECT_TRUE(still.ended_by_context);
  EXPECT_EQ(err.message(), "post webhook: HTTP 503");
  EXPECT_TRUE(next.Equal(Cursor{1, {"a"}}));
  EXPECT_EQ(rig.webhook.count(), 2u);
}

}  // namespace
}  // namespace exporter
