/*
 * Counts, in `stuck_`, the refusals in a row of a single event, and hands that event to the lot
 * once it is to stay parked.
 */
#include "exporter/parking.h"

#include "exporter/retry.h"

namespace exporter {

bool Parking::Refused(const Event& ev, const std::string& deliveryID,
                      const std::string& body, const sidecar::Outcome& how,
                      const platform::Error& err, std::int64_t nowMS) {
  if (worthRetrying(how)) {
    stuck_.reset();
    return false;
  }
  if (!stuck_ || stuck_->DeliveryID != deliveryID ||
      stuck_->TimeMS != ev.TimeMS || stuck_->Body != body) {
    stuck_ = ParkedEvent{.DeliveryID = deliveryID,
                         .TimeMS = ev.TimeMS,
                         .FirstFailureMS = nowMS,
                         .LastFailureMS = nowMS,
                         .Attempts = 0,
                         .LastError = {},
                         .Body = body};
  }
  // A new row starts at 0 and is counted here, so with a limit of 3 the third refusal returns
  // true.
  stuck_->FailedAgain(err, nowMS);
  return stuck_->Attempts >= afterFailures_;
}

void Parking::KeepDue() {
  // Kept gets a reference into `stuck_`, so the reset must come after it.
  lot_->Kept(*stuck_);
  stuck_.reset();
}

}  // namespace exporter
