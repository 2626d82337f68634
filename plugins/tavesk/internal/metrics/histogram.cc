#include "metrics/histogram.h"

namespace metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  std::int64_t nanos = d.count() < 0 ? 0 : d.count();
  std::size_t i = 0;
  while (i < kBoundsMS.size() && nanos > kBoundsMS[i] * 1'000'000) ++i;
  buckets_[i].fetch_add(1, kRelaxed);
  sumNanos_.fetch_add(nanos, kRelaxed);
}

DurationHistogram::Snapshot DurationHistogram::Read() const {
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

}  // namespace metrics
