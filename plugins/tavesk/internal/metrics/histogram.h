#pragma once

#include <array>
#include <chrono>
#include <cstdint>

namespace metrics {

// Durations counted in fixed buckets from 5 ms to 15 s (the longest any
// request may take), plus one for anything longer.
struct DurationHistogram {
  // The upper bounds of the buckets, in milliseconds.
  static constexpr std::array<std::int64_t, 12> kBoundsMS = {
      5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 15000};

  // A negative duration counts as zero.
  void Observe(std::chrono::nanoseconds d);

  // Observations at or below each bound.
  std::array<std::uint64_t, kBoundsMS.size()> cumulative{};
  std::uint64_t count = 0;  // all of them, also those above the last bound
  std::int64_t sumNanos = 0;
};

}  // namespace metrics
