#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace metrics {

// Durations counted in fixed buckets from 5 ms to 15 s (the longest any
// request may take), plus one for anything longer.
class DurationHistogram final {
 public:
  // The upper bounds of the buckets, in milliseconds.
  static constexpr std::array<std::int64_t, 12> kBoundsMS = {
      5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 15000};

  struct Snapshot {
    // Observations at or below each bound.
    std::array<std::uint64_t, kBoundsMS.size()> cumulative{};
    std::uint64_t count = 0;  // all of them, also those above the last bound
    std::int64_t sumNanos = 0;
  };

  DurationHistogram() = default;
  DurationHistogram(const DurationHistogram&) = delete;
  DurationHistogram& operator=(const DurationHistogram&) = delete;

  // Safe for concurrent use. A negative duration counts as zero.
  void Observe(std::chrono::nanoseconds d);
  // The count always equals the sum of the buckets; the sum may lag or lead
  // an observation under way.
  Snapshot Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsMS.size() + 1> buckets_{};
  std::atomic<std::int64_t> sumNanos_{0};
};

}  // namespace metrics
