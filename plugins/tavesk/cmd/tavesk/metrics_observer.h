#pragma once

#include "exporter/observer.h"
#include "metrics.h"
#include "platform/clock.h"

namespace tavesk {

// Counts what the poll cycles tell into the service's figures: deliveries
// and the wall time of the last one on `clock`, delivery failures by
// reason, retries by request, and request durations.
class metricsObserver final : public exporter::CycleObserver {
 public:
  // Both must outlive the observer.
  metricsObserver(serviceMetrics& metrics, platform::Clock* clock)
      : metrics_(metrics), clock_(clock) {}

  void RequestTimed(exporter::CycleRequest request,
                    platform::SteadyClock::duration took) override;
  void Delivered() override;
  void DeliveryFailed(exporter::DeliveryFailure why) override;
  void Retrying(exporter::CycleRequest request) override;

 private:
  serviceMetrics& metrics_;
  platform::Clock* const clock_;
};

}  // namespace tavesk
