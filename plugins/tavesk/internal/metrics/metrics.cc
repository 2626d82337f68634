/*
 * Turns the reports of the poll cycles and the service's loops into one set of figures behind a
 * single mutex. Reports made during a cycle leave marks in cycle_, which PollCycleDone reads to
 * judge whether the camera has caught up, and then clears. A cycle's MoreWaiting, DeliveryFailed
 * and CursorSaveDone calls must therefore come before its PollCycleDone. Methods that need the
 * time read the clock before they take the lock.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace metrics {

namespace {

using Kind = sidecar::Outcome::Kind;
using exporter::CycleRequest;
using Lock = std::lock_guard<std::mutex>;

// The row of each value in Figures. The switches name every value, so a
// new one fails the build (-Wswitch) until it has a row, and each row's
// label is checked against its value below.
constexpr std::size_t RowOf(Kind k) {
  switch (k) {
    case Kind::kAnswered: return 0;
    case Kind::kTransport: return 1;
    case Kind::kNotSent: return 2;
  }
  return 0;
}
constexpr std::size_t RowOf(CycleRequest r) {
  switch (r) {
    case CycleRequest::kEvents: return 0;
    case CycleRequest::kWebhook: return 1;
  }
  return 0;
}

static_assert(kDeliveryFailureRows[RowOf(Kind::kAnswered)].label == "status");
static_assert(kDeliveryFailureRows[RowOf(Kind::kTransport)].label == "transport");
static_assert(kDeliveryFailureRows[RowOf(Kind::kNotSent)].label == "request");
static_assert(kRetryRows[RowOf(CycleRequest::kEvents)].label == "events");
static_assert(kRetryRows[RowOf(CycleRequest::kWebhook)].label == "webhook");

}  // namespace

Metrics::Metrics(platform::Clock* clock) : clock_(clock) {
  figures_.startTimeMS = platform::UnixMS(clock->WallNow());
  figures_.lastHeartbeatAcceptedMS = figures_.startTimeMS;
  caughtUpMS_ = figures_.startTimeMS;
}

void Metrics::RequestTimed(CycleRequest request,
                           platform::SteadyClock::duration took) {
  Lock lock(mu_);
  (request == CycleRequest::kEvents ? figures_.eventsQueryDuration
                                    : figures_.webhookRequestDuration)
      .Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took)
                   .count());
}

void Metrics::Delivered(const exporter::Event& ev) {
  const std::int64_t now = platform::UnixMS(clock_->WallNow());
  // An event dated ahead of this clock gets lag 0: with now = 4900 and an event at 5000, the
  // difference of -100 is raised to 0.
  const std::int64_t lag = std::max<std::int64_t>(now - ev.TimeMS, 0);
  Lock lock(mu_);
  // This and the next line hold for a redelivered event as well, so they come before the early
  // return.
  figures_.stuck = StuckEvent();
  figures_.behindSinceMS = ev.TimeMS;
  if (delivered_.alreadyDelivered(ev)) {
    ++figures_.eventsRedelivered;
    return;
  }
  // Must follow the check above, which would otherwise find the event just added and count it as
  // redelivered.
  delivered_ = std::move(delivered_).afterDelivery(ev);
  ++figures_.eventsDelivered;
  figures_.lastDeliveryTimeMS = now;
  figures_.lastDeliveryLagMS = lag;
  figures_.deliveryLag.Observe(lag);
}

void Metrics::DeliveryFailed(const exporter::WebhookPayload& payload,
                             Kind why) {
  const std::int64_t now = platform::UnixMS(clock_->WallNow());
  Lock lock(mu_);
  Labelled& failures = figures_.deliveryFailures[RowOf(why)];
  ++failures.count;
  StuckEvent& stuck = figures_.stuck;
  // A repeated failure of the same delivery keeps its first date: failures at 1000 and 6000 leave
  // sinceMS at 1000. Another ID starts afresh.
  if (stuck.deliveryID != payload.DeliveryID) {
    stuck.deliveryID = payload.DeliveryID;
    stuck.sinceMS = now;
  }
  stuck.reason = failures.label;
  figures_.behindSinceMS = payload.Event.TimeMS;
  cycle_.deliveryFailed = true;
}

void Metrics::Retrying(CycleRequest request) {
  Lock lock(mu_);
  ++figures_.retries[RowOf(request)].count;
}

void Metrics::CursorAt(std::int64_t cursorMS) {
  Lock lock(mu_);
  figures_.cursorTimeMS = cursorMS;
}

void Metrics::PollCycleDone(bool ok) {
  const std::int64_t now = platform::UnixMS(clock_->WallNow());
  Lock lock(mu_);
  ++figures_.pollCycles;
  if (ok) {
    figures_.lastSuccessfulPollTimeMS = now;
    figures_.stuck = StuckEvent();
  } else {
    ++figures_.pollFailures;
  }
  // A cycle that is not ok still counts as fully delivered if a cursor save failed and no delivery
  // did.
  const bool allDelivered = ok || (cycle_.saveFailed && !cycle_.deliveryFailed);
  // With more waiting, behindSinceMS keeps the time that the last delivery gave it.
  if (allDelivered && !cycle_.moreWaiting) {
    figures_.behindSinceMS = 0;
    caughtUpMS_ = now;
  } else if (!allDelivered && !cycle_.deliveryFailed &&
             figures_.behindSinceMS == 0) {
    // An earlier date stands, so failures in a row do not move it: caught up at 1000, failed
    // queries at 6000 and 11000 both leave 1000.
    figures_.behindSinceMS = caughtUpMS_;
  }
  // Cleared last, since the tests above read it; a mark left over would be charged to the next
  // cycle.
  cycle_ = Cycle();
}

void Metrics::MoreWaiting() {
  Lock lock(mu_);
  cycle_.moreWaiting = true;
}

void Metrics::CursorSaveDone(bool ok, std::int64_t cursorMS) {
  Lock lock(mu_);
  ++figures_.cursorSaves;
  if (ok) {
    figures_.cursorTimeMS = cursorMS;
  } else {
    // cursorTimeMS stays where it was, at the last position known to be saved or set at start.
    ++figures_.cursorSaveFailures;
    cycle_.saveFailed = true;
  }
}

void Metrics::HeartbeatDone(HeartbeatEnd end, bool ready) {
  const std::int64_t now = platform::UnixMS(clock_->WallNow());
  Lock lock(mu_);
  ++figures_.heartbeats;
  // A beat cut short matches neither test: it adds to heartbeats alone, yet still updates the
  // readiness flag.
  if (end == HeartbeatEnd::kFailed) ++figures_.heartbeatFailures;
  if (end == HeartbeatEnd::kTaken) figures_.lastHeartbeatAcceptedMS = now;
  figures_.healthy = ready;
}

void Metrics::ParkingOn(std::int64_t parkedNow) {
  Lock lock(mu_);
  figures_.parkingOn = true;
  figures_.eventsParked = parkedNow;
}

void Metrics::Parked(std::int64_t parkedNow) {
  Lock lock(mu_);
  // The total only grows, while the current number is overwritten with the caller's count and can
  // fall.
  ++figures_.eventsParkedTotal;
  figures_.eventsParked = parkedNow;
}

void Metrics::ParkedNow(std::int64_t parkedNow) {
  Lock lock(mu_);
  figures_.eventsParked = parkedNow;
}

Figures Metrics::Snapshot() const {
  Lock lock(mu_);
  // The copy is made before the lock is released, so its figures belong together. Its labels stay
  // valid because they view string literals.
  return figures_;
}

}  // namespace metrics
