#include "metrics/metrics.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

exporter::WebhookPayload Payload(const std::string& id) {
  exporter::WebhookPayload p;
  p.DeliveryID = "cam:" + id;
  p.Event = Ev(id, 1'700'000'000'000);
  return p;
}

// What a cycle tells lands in the figure of its own name, and a delivery is
// dated by the wall time of the clock.
// One step of what a cycle tells the figures.
using Step = std::function<void(Metrics&)>;

// The figures after `steps`, a second apart on a fake clock from kWall.
Figures Replay(const std::vector<Step>& steps) {
  platform::test_support::FakeClock clock{kWall};
  Metrics m(&clock);
  for (const Step& step : steps) {
    step(m);
    clock.Advance(std::chrono::seconds(1));
  }
  return m.Snapshot();
}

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
    m.DeliveryFailed(Payload("a"), tc.why);
    const Figures f = m.Snapshot();
    for (std::size_t i = 0; i < f.deliveryFailures.size(); ++i) {
      EXPECT_EQ(f.deliveryFailures[i].label, labels[i]);
      EXPECT_EQ(f.deliveryFailures[i].count, i == tc.row ? 1u : 0u);
    }
    EXPECT_EQ(f.stuck.reason, labels[tc.row]);
  }
}

// The loops' bookkeeping: a poll is dated by the clock when it succeeds, a
// cursor save moves the gauge only when it succeeds, and the last beat's
// readiness is the health.
TEST(Metrics, KeepsTheLoopsBooks) {
  platform::test_support::FakeClock clock{kWall};
  Metrics m(&clock);
  EXPECT_TRUE(m.Snapshot().healthy);
  // No beat missed yet: a start never reads as heartbeats failing.
  EXPECT_EQ(m.Snapshot().lastHeartbeatAcceptedMS, 1'700'000'000'000);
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

// The stuck event is the last one whose delivery failed, dated by its
// first failure in a row, and is no longer stuck once any event is
// delivered (again or for the first time) or a poll ends without failure.
TEST(Metrics, NamesTheEventDeliveriesAreStuckOn) {
  auto fail = [](std::string id, Kind why) {
    return Step([=](Metrics& m) { m.DeliveryFailed(Payload(id), why); });
  };
  auto deliver = [](std::string id) {
    return Step([=](Metrics& m) { m.Delivered(Ev(id, 1'700'000'000'000)); });
  };
  auto poll = [](bool ok) {
    return Step([=](Metrics& m) { m.PollCycleDone(ok); });
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // a second apart
    StuckEvent want;          // since: seconds after kWall
  };
  const Case cases[] = {
      {"none yet", {poll(false)}, {}},
      {"a failure", {fail("a", Kind::kAnswered)}, {"cam:a", 0, "status"}},
      {"the same event again: since its first failure, why its last",
       {fail("a", Kind::kAnswered), poll(false), fail("a", Kind::kTransport),
        poll(false)},
       {"cam:a", 0, "transport"}},
      {"another event: since its own first failure",
       {fail("a", Kind::kAnswered), fail("b", Kind::kNotSent)},
       {"cam:b", 1, "request"}},
      {"a delivery ends it",
       {fail("a", Kind::kAnswered), deliver("b")}, {}},
      {"a delivery again ends it too",
       {deliver("a"), fail("b", Kind::kAnswered), deliver("a")}, {}},
      {"a poll that ends well ends it",
       {fail("a", Kind::kAnswered), poll(true)}, {}},
      {"failing again after a delivery starts anew",
       {fail("a", Kind::kAnswered), deliver("b"), fail("a", Kind::kAnswered)},
       {"cam:a", 2, "status"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const StuckEvent got = Replay(tc.steps).stuck;
    EXPECT_EQ(got.stuck(), tc.want.stuck());
    EXPECT_EQ(got.deliveryID, tc.want.deliveryID);
    EXPECT_EQ(got.reason, tc.want.reason);
    if (tc.want.stuck()) {
      EXPECT_EQ(got.sinceMS, 1'700'000'000'000 + tc.want.sinceMS * 1000);
    }
  }
}

// How far behind the camera is, after the steps of its cycles: since the
// oldest event it knows of and has not delivered, or since it was last
// caught up while its polls fail before they learn what waits.
TEST(Metrics, IsBehindSinceTheOldestEventWaiting) {
  const std::int64_t t0 = 1'700'000'000'000;
  // Event times are seconds after kWall, negative for older.
  auto deliver = [=](std::int64_t at) {
    return Step([=](Metrics& m) { m.Delivered(Ev("d", t0 + at * 1000)); });
  };
  auto fail = [=](std::int64_t at) {
    return Step([=](Metrics& m) {
      exporter::WebhookPayload p = Payload("f");
      p.Event.TimeMS = t0 + at * 1000;
      m.DeliveryFailed(p, Kind::kAnswered);
    });
  };
  auto poll = [](bool ok) {
    return Step([=](Metrics& m) { m.PollCycleDone(ok); });
  };
  auto save = [](bool ok) {
    return Step([=](Metrics& m) { m.CursorSaveDone(ok, 0); });
  };
  const Step more = [](Metrics& m) { m.MoreWaiting(); };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // a second apart, the first at kWall
    std::optional<std::int64_t> since;  // seconds after kWall; none: not
  };
  const Case cases[] = {
      {"started", {}, std::nullopt},
      {"a poll that finds nothing", {poll(true)}, std::nullopt},
      {"every event delivered", {deliver(-600), deliver(-1), poll(true)},
       std::nullopt},
      {"stuck on an event: since its time, however long",
       {fail(-600), poll(false), fail(-600), poll(false), fail(-600),
        poll(false)},
       -600},
      {"stuck after delivering older ones",
       {deliver(-900), fail(-600), poll(false)}, -600},
      {"stopped at the bound on pages: the last one delivered",
       {deliver(-900), deliver(-800), more, poll(true)}, -800},
      {"the query fails: since the last cycle that left nothing waiting",
       {poll(true), poll(true), poll(false), poll(false)}, 1},
      {"the query fails from the start: since the start",
       {poll(false), poll(false)}, 0},
      {"the query fails while stuck: still the event's time",
       {fail(-600), poll(false), poll(false)}, -600},
      {"the query fails after the bound on pages: the last one delivered",
       {deliver(-800), more, poll(true), poll(false)}, -800},
      {"only the save failed: all was delivered",
       {deliver(-600), save(false), poll(false)}, std::nullopt},
      {"mended: nothing waiting",
       {fail(-600), poll(false), deliver(-600), save(true), poll(true)},
       std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::int64_t got = Replay(tc.steps).behindSinceMS;
    EXPECT_EQ(got, tc.since ? t0 + *tc.since * 1000 : 0);
  }
}

// The parked count is the list's, with parking on or off; only parking
// counts the events it parked.
TEST(Metrics, CountsTheParkedListWhateverParkingSays) {
  platform::test_support::FakeClock clock;
  Metrics m(&clock);
  m.ParkedNow(3);
  Figures f = m.Snapshot();
  EXPECT_EQ(f.eventsParked, 3);
  EXPECT_FALSE(f.parkingOn);
  m.ParkedNow(2);
  EXPECT_EQ(m.Snapshot().eventsParked, 2);

  m.ParkingOn(2);
  m.Parked(3);
  m.ParkedNow(0);
  f = m.Snapshot();
  EXPECT_TRUE(f.parkingOn);
  EXPECT_EQ(f.eventsParkedTotal, 1u);
  EXPECT_EQ(f.eventsParked, 0);
}

}  // namespace
}  // namespace metrics
