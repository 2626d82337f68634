#include "parked_lot.h"

namespace tavesk {

platform::Error parkedFile::Load() {
  platform::Error err = exporter::LoadParked(path_, &list_, fs_);
  if (metrics_ != nullptr) {
    metrics_->parkingOn = true;
    metrics_->eventsParked = static_cast<std::int64_t>(list_.events.size());
  }
  return err;
}

platform::Error parkedFile::Park(const exporter::ParkedEvent& ev) {
  if (platform::Error err = exporter::AppendParked(path_, ev, &list_, fs_)) {
    return err;
  }
  log_.Warn("park", platform::Error::Msg(
                        ev.DeliveryID + " after " + std::to_string(ev.Attempts) +
                        " refused deliveries: " + ev.LastError));
  if (metrics_ != nullptr) {
    ++metrics_->eventsParkedTotal;
    metrics_->eventsParked = static_cast<std::int64_t>(list_.events.size());
  }
  return platform::Error();
}

}  // namespace tavesk
