#pragma once

// The figures one instance keeps about itself: what its poll cycles tell as
// they go, and the bookkeeping of its loops.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "exporter/observer.h"
#include "metrics/histogram.h"
#include "platform/clock.h"
#include "sidecar/outcome.h"

namespace metrics {

// A count under the label that names it in the text.
struct Labelled {
  std::string_view label;
  std::uint64_t count = 0;
};

// The event a camera is stuck on: the last one whose delivery failed for
// good, while no event has been delivered and no poll has ended without
// failure since.
struct StuckEvent {
  std::string deliveryID;    // empty: not stuck
  std::int64_t sinceMS = 0;  // its first failure of those in a row
  // How its last delivery ended, as the failures are labelled: "status",
  // "transport" or "request".
  std::string_view reason;

  bool stuck() const { return !deliveryID.empty(); }
};

// The figures at one moment, for rendering. Times are wall-clock
// milliseconds since the Unix epoch, 0 for never.
// The rows of the labelled counters, each count 0, in the order rendered.
inline constexpr std::array<Labelled, 3> kDeliveryFailureRows{
    {{"status"}, {"transport"}, {"request"}}};
inline constexpr std::array<Labelled, 2> kRetryRows{{{"events"}, {"webhook"}}};

struct Figures {
  std::int64_t startTimeMS = 0;
  std::uint64_t pollCycles = 0;
  std::uint64_t pollFailures = 0;
  std::uint64_t eventsDelivered = 0;
  std::uint64_t eventsRedelivered = 0;
  // By how the last attempt ended, in the order rendered.
  std::array<Labelled, 3> deliveryFailures = kDeliveryFailureRows;
  std::array<Labelled, 2> retries = kRetryRows;  // by request
  std::uint64_t cursorSaves = 0;
  std::uint64_t cursorSaveFailures = 0;
  std::uint64_t heartbeats = 0;
  std::uint64_t heartbeatFailures = 0;
  // The readiness flag of the last heartbeat; ready before the first, as
  // the health it reports starts out.
  bool healthy = true;
  // The start before the first beat is taken: a process that has just
  // started has not yet missed one.
  std::int64_t lastHeartbeatAcceptedMS = 0;
  std::int64_t cursorTimeMS = 0;
  std::int64_t lastDeliveryTimeMS = 0;
  // How long after it happened the last event was delivered.
  std::int64_t lastDeliveryLagMS = 0;
  std::int64_t lastSuccessfulPollTimeMS = 0;
  // Since when the camera is behind, 0 while it is not: the time of the
  // oldest event it knows of and has not delivered, or, while its polls
  // fail before they learn what waits, the time it was last caught up.
  std::int64_t behindSinceMS = 0;
  LagHistogram deliveryLag;
  DurationHistogram webhookRequestDuration;
  DurationHistogram eventsQueryDuration;
  // Events parked since the start, written only while parking is on.
  bool parkingOn = false;
  std::uint64_t eventsParkedTotal = 0;
  // Events in the parked list, however they came there.
  std::int64_t eventsParked = 0;
  StuckEvent stuck;
};

// How a heartbeat ended: the recorder took it, it failed, or shutdown cut
// it short (neither taken nor a failure).
enum class HeartbeatEnd { kTaken, kFailed, kCutShort };

// Counts everything the process reports about itself. It observes the poll
// cycles, and the service's loops report each finished cycle, cursor save
// and heartbeat.
//
// A delivery is dated, and its lag is that time minus the event's. An
// event this process delivered before is counted apart, as delivered
// again: the cursor that would have covered it was not saved, so a later
// cycle offered it once more. Events delivered before a restart are not
// known here. A failed delivery makes its event the one the camera is
// stuck on, dated by its first failure in a row, until an event is
// delivered (again or not) or a poll ends without failure.
//
// How far behind the camera is follows the events in order: a delivery
// leaves it behind by at most that event's age, a failed one by exactly
// its event's, and a cycle that delivered all it fetched (saved or not)
// and did not stop at its bound on pages leaves nothing waiting. A cycle
// that failed with no delivery failing (the events query) leaves the
// camera behind since the end of the last cycle that left nothing
// waiting, or since the start before there was one. Safe for
// concurrent use; every update is a few additions under a lock that
// nothing else is held with.
class Metrics final : public exporter::CycleObserver {
 public:
  // Dates the start, deliveries and polls on `clock`, which must outlive
  // the figures.
  explicit Metrics(platform::Clock* clock);

  // What a cycle tells as it goes.
  void RequestTimed(exporter::CycleRequest request,
                    platform::SteadyClock::duration took) override;
  void Delivered(const exporter::Event& ev) override;
  void DeliveryFailed(const exporter::WebhookPayload& payload,
                      sidecar::Outcome::Kind why) override;
  void Retrying(exporter::CycleRequest request) override;

  // The cursor's position at start: loaded, or the start of the look-back.
  void CursorAt(std::int64_t cursorMS);
  // A finished poll cycle; `ok` when it ended without any failure, and so
  // with nothing stuck.
  void PollCycleDone(bool ok);
  void MoreWaiting() override;
  // An attempt to save the cursor, and the position it tried to save.
  void CursorSaveDone(bool ok, std::int64_t cursorMS);
  // A heartbeat sent with the readiness flag `ready`, and how it ended.
  void HeartbeatDone(HeartbeatEnd end, bool ready);
  // Parking is on, and `parkedNow` events are parked at start.
  void ParkingOn(std::int64_t parkedNow);
  // One more event parked; `parkedNow` in the list.
  void Parked(std::int64_t parkedNow);
  // The parked list holds `parkedNow` events: at start, and after any
  // change that is no parking (an event redelivered, dropped or set aside
  // by hand), with parking on or off.
  void ParkedNow(std::int64_t parkedNow);

  Figures Snapshot() const;

 private:
  platform::Clock* const clock_;
  mutable std::mutex mu_;
  Figures figures_;  // guarded by mu_
  // How far this process has delivered, saved or not; guarded by mu_.
  exporter::Cursor delivered_;
  // When a cycle last left nothing waiting, or the start; guarded by mu_.
  std::int64_t caughtUpMS_ = 0;
  // What the cycle under way has told so far; guarded by mu_.
  struct Cycle {
    bool deliveryFailed = false;
    bool saveFailed = false;
    bool moreWaiting = false;
  } cycle_;
};

}  // namespace metrics
