/*
 * Records the outcome of polls, cursor saves and heartbeats as separate atomic figures, counting
 * each attempt and, apart from it, each failure.
 */
#include "metrics.h"

namespace tavesk {

namespace {

// Relaxed order is enough for figures that stand alone; it promises a reader no order between two
// of them.
constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

serviceMetrics::serviceMetrics(std::int64_t startMS) : startTimeMS(startMS) {}

void serviceMetrics::pollCycleDone(bool ok, std::int64_t nowMS) {
  pollCycles.fetch_add(1, kRelaxed);
  if (ok) {
    lastSuccessfulPollTimeMS.store(nowMS, kRelaxed);
  } else {
    pollFailures.fetch_add(1, kRelaxed);
  }
}

void serviceMetrics::cursorSaveDone(bool ok, std::int64_t cursorMS) {
  cursorSaves.fetch_add(1, kRelaxed);
  if (ok) {
    // A failed save leaves the last saved position standing.
    cursorTimeMS.store(cursorMS, kRelaxed);
  } else {
    cursorSaveFailures.fetch_add(1, kRelaxed);
  }
}

void serviceMetrics::heartbeatDone(bool ok, bool ready,
                                   std::int64_t acceptedMS) {
  heartbeats.fetch_add(1, kRelaxed);
  if (!ok) heartbeatFailures.fetch_add(1, kRelaxed);
  if (acceptedMS != 0) lastHeartbeatAcceptedMS.store(acceptedMS, kRelaxed);
  healthy.store(ready, kRelaxed);
}

}  // namespace tavesk
