#pragma once

#include "exporter/observer.h"
#include "metrics.h"
#include "platform/clock.h"

namespace tavesk {

// Counts what the poll cycles tell into the service's figures: deliveries,
// with the wall time of the last one on `clock` and each one's lag (that
// time minus the event's); events delivered again, apart; delivery failures
// by reason, retries by request, and request durations.
//
// An event is delivered again when this process delivered it before: the
// cursor that would have covered it was not saved, so a later cycle offers
// it once more. Events delivered before a restart are not known here.
class metricsObserver final : public exporter::CycleObserver {
 public:
  // Both must outlive the observer.
  metricsObserver(serviceMetrics& metrics, platform::Clock* clock)
      : metrics_(metrics), clock_(clock) {}

  void RequestTimed(exporter::CycleRequest request,
                    platform::SteadyClock::duration took) override;
  void Delivered(const exporter::Event& ev) override;
  void DeliveryFailed(exporter::DeliveryFailure why) override;
  void Retrying(exporter::CycleRequest request) override;

 private:
  serviceMetrics& metrics_;
  platform::Clock* const clock_;
  // How far this process has delivered, saved or not. Touched only by the
  // polling thread, one call at a time.
  exporter::Cursor delivered_;
};

}  // namespace tavesk
