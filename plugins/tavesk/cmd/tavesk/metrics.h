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

// Durations counted in fixed buckets from 5 ms to 15 s (the longest any
// request may take), plus one for anything longer.
class durationHistogram final {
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

  durationHistogram() = default;
  durationHistogram(const durationHistogram&) = delete;
  durationHistogram& operator=(const durationHistogram&) = delete;

  // Safe for concurrent use. A negative duration counts as zero.
  void Observe(std::chrono::nanoseconds d);
  // The count always equals the sum of the buckets; the sum may lag or lead
  // an observation under way.
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsMS.size() + 1> buckets_{};
  std::atomic<std::int64_t> sumNanos_{0};
};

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
  // A heartbeat sent with the readiness flag `ready`.
  void heartbeatDone(bool ok, bool ready);

  const std::int64_t startTimeMS;

  std::atomic<std::uint64_t> pollCycles{0};
  std::atomic<std::uint64_t> pollFailures{0};
  std::atomic<std::uint64_t> eventsDelivered{0};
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
  std::atomic<std::int64_t> cursorTimeMS{0};
  std::atomic<std::int64_t> lastDeliveryTimeMS{0};
  std::atomic<std::int64_t> lastSuccessfulPollTimeMS{0};

  // Parking's figures, written only while it is on.
  std::atomic<bool> parkingOn{false};
  std::atomic<std::uint64_t> eventsParkedTotal{0};
  std::atomic<std::int64_t> eventsParked{0};

  durationHistogram webhookRequestDuration;
  durationHistogram eventsQueryDuration;
};

}  // namespace tavesk
