#pragma once

// When an event that the webhook keeps refusing is parked, so that the
// camera goes on without it.

#include <cstdint>
#include <optional>
#include <string>

#include "exporter/parked.h"
#include "exporter/records.h"
#include "platform/error.h"
#include "sidecar/outcome.h"

namespace exporter {

// Where parked events go. Park returns only once the event is on stable
// storage; an error leaves the event unparked. Called on the polling thread.
class ParkingLot {
 public:
  ParkingLot() = default;
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;
  virtual ~ParkingLot() = default;

  virtual platform::Error Park(const ParkedEvent& ev) = 0;
};

// The rule, and what it remembers between cycles. An event is due for
// parking once a delivery of it was refused in `afterFailures` cycles in a
// row: refused means an answer that retrying cannot change (a status 300 to
// 499 but 408 and 429) or a request that could not be sent at all; any
// other failure breaks the row. It is parked only once the webhook then
// accepts the next event and refuses this one once more, in the same
// cycle: a webhook that refuses everything (a wrong secret or path) parks
// nothing. The row is kept in
// memory, so a restart begins it again. Used on the polling thread only.
class Parking final {
 public:
  // `afterFailures` is at least 1; `lot` is not owned.
  Parking(int afterFailures, ParkingLot* lot)
      : afterFailures_(afterFailures), lot_(lot) {}
  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

  // A delivery of `ev` with `body` failed for good at `nowMS` as `how`
  // with `err`. True when it is now due for parking.
  bool Refused(const Event& ev, const std::string& deliveryID,
               const std::string& body, const sidecar::Outcome& how,
               const platform::Error& err, std::int64_t nowMS);
  // An event other than a due one was delivered: the row ends.
  void Delivered() { stuck_.reset(); }
  // Parks the event that is due. REQUIRES: Refused returned true since the
  // last Delivered or ParkDue.
  platform::Error ParkDue();

 private:
  const int afterFailures_;
  ParkingLot* const lot_;
  std::optional<ParkedEvent> stuck_;  // its Attempts count the row
};

}  // namespace exporter
