/*
 * Turns the callbacks of a poll cycle into figures, with a cursor in memory telling first
 * deliveries from repeats. Only a first delivery moves that cursor and the delivery time and lag.
 * The cursor has no lock, so calls to Delivered must not overlap.
 */
#include "metrics_observer.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

namespace tavesk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void metricsObserver::RequestTimed(exporter::CycleRequest request,
                                   platform::SteadyClock::duration took) {
  durationHistogram& h = request == exporter::CycleRequest::kEvents
                             ? metrics_.eventsQueryDuration
                             : metrics_.webhookRequestDuration;
  h.Observe(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
}

void metricsObserver::Delivered(const exporter::Event& ev) {
  if (delivered_.alreadyDelivered(ev)) {
    metrics_.eventsRedelivered.fetch_add(1, kRelaxed);
    return;
  }
  delivered_ = std::move(delivered_).afterDelivery(ev);
  const std::int64_t nowMS = platform::UnixMS(clock_->WallNow());
  // At 1'700'000'001'500 an event of 1'700'000'001'000 has a lag of 500; one dated ahead of the
  // clock counts as 0, not negative.
  const std::int64_t lagMS = std::max<std::int64_t>(nowMS - ev.TimeMS, 0);
  metrics_.eventsDelivered.fetch_add(1, kRelaxed);
  metrics_.lastDeliveryTimeMS.store(nowMS, kRelaxed);
  metrics_.lastDeliveryLagMS.store(lagMS, kRelaxed);
  metrics_.deliveryLag.Observe(lagMS);
}

void metricsObserver::DeliveryFailed(exporter::DeliveryFailure why) {
  // The array ends at kRequest, so an enumerator added after it would index past the end.
  metrics_.deliveryFailures[static_cast<std::size_t>(why)].fetch_add(
      1, kRelaxed);
}

void metricsObserver::Retrying(exporter::CycleRequest request) {
  metrics_.retries[static_cast<std::size_t>(request)].fetch_add(1, kRelaxed);
}

}  // namespace tavesk
