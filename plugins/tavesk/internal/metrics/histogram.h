#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace metrics {

// Observations counted in fixed buckets, `kBounds` their ascending upper
// bounds, plus one for anything above the last. Values and bounds are in
// one unit of the user's choosing.
template <const auto& kBounds>
struct Histogram {
  // A negative value counts as zero.
  void Observe(std::int64_t v) {
    v = v < 0 ? 0 : v;
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      if (v <= kBounds[i]) ++cumulative[i];
    }
    ++count;
    sum += v;
  }

  // Observations at or below each bound.
  std::array<std::uint64_t, kBounds.size()> cumulative{};
  std::uint64_t count = 0;  // all of them, also those above the last bound
  std::int64_t sum = 0;
};

// Request durations in nanoseconds, from 5 ms to 15 s (the longest any
// request may take).
inline constexpr std::array<std::int64_t, 12> kDurationBoundsNS = {
    5'000'000,     10'000'000,    25'000'000,     50'000'000,
    100'000'000,   250'000'000,   500'000'000,    1'000'000'000,
    2'500'000'000, 5'000'000'000, 10'000'000'000, 15'000'000'000};
using DurationHistogram = Histogram<kDurationBoundsNS>;

// How late events were delivered, in milliseconds. A camera that keeps up
// delivers within a poll interval (1 s and more, 5 s by default) plus the
// webhook's answer: 0.5 to 30 s resolve that, with 2, 3 and 5 s around the
// default. 1 minute to 6 hours resolve a backlog, 300 s being the
// falling-behind alert's threshold, and 1 day the look-back of a first
// start or a long outage.
inline constexpr std::array<std::int64_t, 16> kLagBoundsMS = {
    500,       1'000,     2'000,      3'000,     5'000,   10'000,
    30'000,    60'000,    120'000,    300'000,   600'000, 1'800'000,
    3'600'000, 7'200'000, 21'600'000, 86'400'000};
using LagHistogram = Histogram<kLagBoundsMS>;

}  // namespace metrics
