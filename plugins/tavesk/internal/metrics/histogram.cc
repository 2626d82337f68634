/*
 * Counts a duration, a negative one as zero, under every bound it does not exceed, making the
 * buckets cumulative.
 */
#include "metrics/histogram.h"

namespace metrics {

void DurationHistogram::Observe(std::chrono::nanoseconds d) {
  const std::int64_t nanos = d.count() < 0 ? 0 : d.count();
  for (std::size_t i = 0; i < kBoundsMS.size(); ++i) {
    if (nanos <= kBoundsMS[i] * 1'000'000) ++cumulative[i];
  }
  ++count;
  sumNanos += nanos;
}

}  // namespace metrics
