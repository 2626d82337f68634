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

// Where parked events go. Called on the polling thread, one call at a time.
class ParkingLot {
 public:
  ParkingLot() = default;
  ParkingLot(const ParkingLot&) = delete;
  ParkingLot& operator=(const ParkingLot&) = delete;
  virtual ~ParkingLot() = default;

  // Puts `ev` on stable storage and returns only once it is there; an
  // event already parked is not put there again. An error (the list is
  // full, the write failed) leaves it unparked. The poll cycle follows a
  // Park with Kept or Unpark before it parks anything else.
  virtual platform::Error Park(const ParkedEvent& ev) = 0;
  // The event just parked stays parked: the camera goes on without it.
  virtual void Kept(const ParkedEvent& ev) = 0;
  // The event just parked must not stay parked: what its Park wrote is taken
  // back, durably.
  virtual platform::Error Unpark(const ParkedEvent& ev) = 0;
};

// The rule, and what it remembers between cycles. An event is due for
// parking once `afterFailures` deliveries of it in a row were refused (one
// delivery a cycle): refused means an answer that retrying cannot change (a
// status 300 to 499 but 408 and 429) or a request that could not be sent at
// all; any other failure breaks the row. It stays parked only once the
// webhook then accepts the next event and does not take this one when it is
// offered once more, in the same cycle: a webhook that refuses everything (a
// wrong secret or path) parks nothing. The row is kept in memory, so a
// restart begins it again. Used on the polling thread only.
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
  // An event other than a due one was delivered, or the due one after all:
  // the row ends.
  void Delivered() { stuck_.reset(); }

  // The steps of parking the due event; each REQUIRES that Refused returned
  // true since the last Delivered or KeepDue. ParkDue puts it on the lot
  // before the event after it goes out; then KeepDue when the webhook took
  // that one and still not the due one (the row ends), else UnparkDue (the
  // row goes on).
  platform::Error ParkDue() { return lot_->Park(*stuck_); }
  void KeepDue();
  platform::Error UnparkDue() { return lot_->Unpark(*stuck_); }

 private:
  const int afterFailures_;
  ParkingLot* const lot_;
  std::optional<ParkedEvent> stuck_;  // its Attempts count the row
};

}  // namespace exporter
