#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "exporter/observer.h"

namespace tavesk {

// The delivery failures and the retries are counted per value of the
// exporter's enumerations, in their order.
inline constexpr std::size_t kDeliveryFailureKinds =
    static_cast<std::size_t>(exporter::DeliveryFailure::kRequest) + 1;
inline constexpr std::size_t kCycleRequestKinds =
    static_cast<std::size_t>(exporter::CycleRequest::kWebhook) + 1;

// Observations counted in fixed buckets, plus one for anything above the
// last bound. Values and bounds are in one unit of the caller's choosing.
template <std::size_t N>
class bucketHistogram final {
 public:
  struct Snapshot {
    // Observations at or below each bound.
    std::array<std::uint64_t, N> cumulative{};
    std::uint64_t count = 0;  // all of them, also those above the last bound
    std::int64_t sum = 0;
  };

  // `bounds`: ascending upper bounds of the buckets; must outlive this.
  explicit bucketHistogram(const std::array<std::int64_t, N>& bounds)
      : bounds_(bounds) {}
  bucketHistogram(const bucketHistogram&) = delete;
  bucketHistogram& operator=(const bucketHistogram&) = delete;

  const std::array<std::int64_t, N>& bounds() const { return bounds_; }

  // Safe for concurrent use. A negative value counts as zero.
  void Observe(std::int64_t v) {
    v = v < 0 ? 0 : v;
    std::size_t i = 0;
    while (i < N && v > bounds_[i]) ++i;
    buckets_[i].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(v, std::memory_order_relaxed);
  }
  // The count always equals the sum of the buckets; the sum may lag or lead
  // an observation under way.
  Snapshot snapshot() const {
    Snapshot s;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < N; ++i) {
      running += buckets_[i].load(std::memory_order_relaxed);
      s.cumulative[i] = running;
    }
    s.count = running + buckets_[N].load(std::memory_order_relaxed);
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  const std::array<std::int64_t, N>& bounds_;
  std::array<std::atomic<std::uint64_t>, N + 1> buckets_{};
  std::atomic<std::int64_t> sum_{0};
};

// Request durations in nanoseconds, from 5 ms to 15 s (the longest any
// request may take).
inline constexpr std::array<std::int64_t, 12> kDurationBoundsNS = {
    5'000'000,     10'000'000,    25'000'000,    50'000'000,
    100'000'000,   250'000'000,   500'000'000,   1'000'000'000,
    2'500'000'000, 5'000'000'000, 10'000'000'000, 15'000'000'000};
using durationHistogram = bucketHistogram<kDurationBoundsNS.size()>;

// How late events were delivered, in milliseconds. A camera that keeps up
// delivers within a poll interval (1 s and more, 5 s by default) plus the
// webhook's answer: 0.5 to 30 s resolve that, with 2, 3 and 5 s around the
// default. 1 minute to 6 hours resolve a backlog, 300 s being the
// falling-behind alert's threshold, and 1 day the look-back of a first
// start or a long outage.
inline constexpr std::array<std::int64_t, 16> kLagBoundsMS = {
    500,     1'000,     2'000,     3'000,     5'000,     10'000,
    30'000,  60'000,    120'000,   300'000,   600'000,   1'800'000,
    3'600'000, 7'200'000, 21'600'000, 86'400'000};
using lagHistogram = bucketHistogram<kLagBoundsMS.size()>;

// The figures one instance reports about itself. Every figure is an atomic of
// its own, updated by the task that does the work and read when the metrics
// are rendered, so updating costs no lock; a rendering may show one figure
// from before and another from after an update under way.
//
// Times are wall-clock milliseconds since the Unix epoch, 0 for never.
struct serviceMetrics {
  // `startMS`: when this process started.
  explicit serviceMetrics(std::int64_t startMS);
  serviceMetrics(const serviceMetrics&) = delete;
  serviceMetrics& operator=(const serviceMetrics&) = delete;

  // The bookkeeping of the service's loops, each figure in one call.
  // A finished poll cycle; `ok` when it ended without any failure.
  void pollCycleDone(bool ok, std::int64_t nowMS);
  // An attempt to save the cursor, and the position it tried to save.
  void cursorSaveDone(bool ok, std::int64_t cursorMS);
  // A heartbeat sent with the readiness flag `ready`; `ok` unless it
  // failed (one cut short by shutdown did not); `acceptedMS` when the
  // recorder took it, 0 when it did not answer 2xx.
  void heartbeatDone(bool ok, bool ready, std::int64_t acceptedMS);

  const std::int64_t startTimeMS;

  std::atomic<std::uint64_t> pollCycles{0};
  std::atomic<std::uint64_t> pollFailures{0};
  std::atomic<std::uint64_t> eventsDelivered{0};
  std::atomic<std::uint64_t> eventsRedelivered{0};
  std::array<std::atomic<std::uint64_t>, kDeliveryFailureKinds>
      deliveryFailures{};
  std::atomic<std::uint64_t> cursorSaves{0};
  std::atomic<std::uint64_t> cursorSaveFailures{0};
  std::atomic<std::uint64_t> heartbeats{0};
  std::atomic<std::uint64_t> heartbeatFailures{0};
  std::array<std::atomic<std::uint64_t>, kCycleRequestKinds> retries{};

  // The readiness flag of the last heartbeat; ready before the first, as
  // the health it reports starts out.
  std::atomic<bool> healthy{true};
  std::atomic<std::int64_t> lastHeartbeatAcceptedMS{0};
  std::atomic<std::int64_t> cursorTimeMS{0};
  std::atomic<std::int64_t> lastDeliveryTimeMS{0};
  std::atomic<std::int64_t> lastDeliveryLagMS{0};
  std::atomic<std::int64_t> lastSuccessfulPollTimeMS{0};

  durationHistogram webhookRequestDuration{kDurationBoundsNS};
  durationHistogram eventsQueryDuration{kDurationBoundsNS};
  lagHistogram deliveryLag{kLagBoundsMS};
};

}  // namespace tavesk
