#include "metrics.h"

namespace tavesk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void durationHistogram::Observe(std::chrono::nanoseconds d) {
  std::int64_t nanos = d.count() < 0 ? 0 : d.count();
  std::size_t i = 0;
  while (i < kBoundsMS.size() && nanos > kBoundsMS[i] * 1'000'000) ++i;
  buckets_[i].fetch_add(1, kRelaxed);
  sumNanos_.fetch_add(nanos, kRelaxed);
}

durationHistogram::Snapshot durationHistogram::snapshot() const {
  Snapshot s;
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kBoundsMS.size(); ++i) {
    running += buckets_[i].load(kRelaxed);
    s.cumulative[i] = running;
  }
  s.count = running + buckets_[kBoundsMS.size()].load(kRelaxed);
  s.sumNanos = sumNanos_.load(kRelaxed);
  return s;
}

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
    cursorTimeMS.store(cursorMS, kRelaxed);
  } else {
    cursorSaveFailures.fetch_add(1, kRelaxed);
  }
}

void serviceMetrics::heartbeatDone(bool ok, bool ready) {
  heartbeats.fetch_add(1, kRelaxed);
  if (!ok) heartbeatFailures.fetch_add(1, kRelaxed);
  healthy.store(ready, kRelaxed);
}

}  // namespace tavesk
