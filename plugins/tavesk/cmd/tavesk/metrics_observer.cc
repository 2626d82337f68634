#include "metrics_observer.h"

#include <cstddef>

namespace tavesk {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

}  // namespace

void metricsObserver::RequestTimed(exporter::CycleRequest request,
                                   platform::SteadyClock::duration took) {
  durationHistogram& h = request == exporter::CycleRequest::kEvents
                             ? metrics_.eventsQueryDuration
                             : metrics_.webhookRequestDuration;
  h.Observe(took);
}

void metricsObserver::Delivered() {
  metrics_.eventsDelivered.fetch_add(1, kRelaxed);
  metrics_.lastDeliveryTimeMS.store(platform::UnixMS(clock_->WallNow()), kRelaxed);
}

void metricsObserver::DeliveryFailed(exporter::DeliveryFailure why) {
  metrics_.deliveryFailures[static_cast<std::size_t>(why)].fetch_add(
      1, kRelaxed);
}

void metricsObserver::Retrying(exporter::CycleRequest request) {
  metrics_.retries[static_cast<std::size_t>(request)].fetch_add(1, kRelaxed);
}

}  // namespace tavesk
