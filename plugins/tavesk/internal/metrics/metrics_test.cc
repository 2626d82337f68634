#include "metrics/metrics.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"

namespace metrics {
namespace {

using exporter::CycleRequest;
using std::chrono::milliseconds;
using Kind = sidecar::Outcome::Kind;

const std::chrono::system_clock::time_point kWall(
    milliseconds(1'700'000'000'000));

exporter::Event Ev(std::string id, std::int64_t timeMS) {
  exporter::Event ev;
  ev.ID = std::move(id);
  ev.TimeMS = timeMS;
  return ev;
}

// What a cycle tells lands in the figure of its own name, and a delivery is
// dated by the wall time of the clock.
TEST(Metrics, CountsWhatACycleTellsIntoItsFigure) {
  platform::test_support::FakeClock clock{kWall};
  Metrics m(&clock);

  m.RequestTimed(CycleRequest::kEvents, milliseconds(7));
  m.RequestTimed(CycleRequest::kWebhook, milliseconds(30));
  m.RequestTimed(CycleRequest::kWebhook, milliseconds(30));
  clock.Advance(milliseconds(1'500));
  m.Delivered(Ev("a", 1'700'000'000'000));
  m.Delivered(Ev("b", 1'700'000'001'000));
  m.Retrying(CycleRequest::kEvents);
  m.Retrying(CycleRequest::kWebhook);
  m.Retrying(CycleRequest::kWebhook);

  const Figures f = m.Snapshot();
  EXPECT_EQ(f.startTimeMS, 1'700'000'000'000);
  EXPECT_EQ(f.eventsQueryDuration.count, 1u);
  EXPECT_EQ(f.eventsQueryDuration.sum, 7'000'000);
  EXPECT_EQ(f.webhookRequestDuration.count, 2u);
  EXPECT_EQ(f.eventsDelivered, 2u);
  EXPECT_EQ(f.lastDeliveryTimeMS, 1'700'000'001'500);
  EXPECT_EQ(f.lastDeliveryLagMS, 500);
  EXPECT_EQ(f.deliveryLag.count, 2u);
  EXPECT_EQ(f.deliveryLag.sum, 1'500 + 500);
  EXPECT_EQ(f.retries[0].label, "events");
  EXPECT_EQ(f.retries[0].count, 1u);
  EXPECT_EQ(f.retries[1].label, "webhook");
  EXPECT_EQ(f.retries[1].count, 2u);
}

// Each way a delivery can end counts under its own reason, and only there.
TEST(Metrics, DeliveryFailuresAreCountedUnderTheReasonOfTheirKind) {
  struct Case {
    Kind why;
    std::size_t row;
  };
  const Case cases[] = {
      {Kind::kAnswered, 0},
      {Kind::kTransport, 1},
      {Kind::kNotSent, 2},
  };
  const char* labels[] = {"status", "transport", "request"};
  for (const Case& tc : cases) {
    SCOPED_TRACE(labels[tc.row]);
    platform::test_support::FakeClock clock;
    Metrics m(&clock);
    m.DeliveryFailed(tc.why);
    const Figures f = m.Snapshot();
    for (std::size_t i = 0; i < f.deliveryFailures.size(); ++i) {
      EXPECT_EQ(f.deliveryFailures[i].label, labels[i]);
      EXPECT_EQ(f.deliveryFailures[i].count, i == tc.row ? 1u : 0u);
    }
  }
}

// The loops' bookkeeping: a poll is dated by the clock when it succeeds, a
// cursor save moves the gauge only when it succeeds, and the last beat's
// readiness is the health.
TEST(Metrics, KeepsTheLoopsBooks) {
  platform::test_support::FakeClock clock{kWall};
  Metrics m(&clock);
  EXPECT_TRUE(m.Snapshot().healthy);
  m.CursorAt(5);
  EXPECT_EQ(m.Snapshot().cursorTimeMS, 5);

  clock.Advance(milliseconds(1));
  m.PollCycleDone(true);
  clock.Advance(milliseconds(1));
  m.PollCycleDone(false);
  m.CursorSaveDone(true, 7);
  m.CursorSaveDone(false, 9);
  m.HeartbeatDone(HeartbeatEnd::kTaken, true);
  const std::int64_t taken = platform::UnixMS(clock.WallNow());
  clock.Advance(milliseconds(1));
  m.HeartbeatDone(HeartbeatEnd::kFailed, true);
  m.HeartbeatDone(HeartbeatEnd::kCutShort, false);

  const Figures f = m.Snapshot();
  EXPECT_EQ(f.pollCycles, 2u);
  EXPECT_EQ(f.pollFailures, 1u);
  EXPECT_EQ(f.lastSuccessfulPollTimeMS, 1'700'000'000'001);
  EXPECT_EQ(f.cursorSaves, 2u);
  EXPECT_EQ(f.cursorSaveFailures, 1u);
  EXPECT_EQ(f.cursorTimeMS, 7);
  EXPECT_EQ(f.heartbeats, 3u);
  EXPECT_EQ(f.heartbeatFailures, 1u);
  EXPECT_EQ(f.lastHeartbeatAcceptedMS, taken);
  EXPECT_FALSE(f.healthy);
}

// Events this process delivered before, because the cursor past them was
// not saved, are counted apart from deliveries and leave the delivery
// figures as they were; new events after them are deliveries again.
TEST(Metrics, CountsEventsDeliveredAgainApart) {
  platform::test_support::FakeClock clock{kWall + milliseconds(10'000)};
  Metrics m(&clock);
  const exporter::Event a = Ev("a", 1'700'000'000'000);
  const exporter::Event b = Ev("b", 1'700'000'000'000);  // same ms
  const exporter::Event c = Ev("c", 1'700'000'005'000);

  m.Delivered(a);
  m.Delivered(b);
  // The save failed: the next cycles offer a and b again, then c is new.
  for (int cycle = 0; cycle < 3; ++cycle) {
    m.Delivered(a);
    m.Delivered(b);
  }
  clock.Advance(milliseconds(1'000));
  m.Delivered(c);
  m.Delivered(a);

  const Figures f = m.Snapshot();
  EXPECT_EQ(f.eventsDelivered, 3u);
  EXPECT_EQ(f.eventsRedelivered, 7u);
  EXPECT_EQ(f.deliveryLag.count, 3u);
  EXPECT_EQ(f.lastDeliveryLagMS, 6'000);  // c's, not a's
  EXPECT_EQ(f.lastDeliveryTimeMS, 1'700'000'011'000);
}

}  // namespace
}  // namespace metrics
