#include "parked_lot.h"

#include <algorithm>

namespace tavesk {

platform::Error ParkedFile::Load() {
  platform::Error err = exporter::LoadParked(path_, &list_, fs_);
  figures_.ParkedNow(static_cast<std::int64_t>(list_.events.size()));
  return err;
}

platform::Error ParkedFile::Park(const exporter::ParkedEvent& ev) {
  if (platform::Error err = exporter::AppendParked(path_, ev, &list_, fs_)) {
    return err;
  }
  log_.Warn("park", platform::Error::Msg(
                        ev.DeliveryID + " after " + std::to_string(ev.Attempts) +
                        " refused deliveries: " + ev.LastError));
  figures_.Parked(static_cast<std::int64_t>(list_.events.size()));
  return platform::Error();
}

platform::Error ParkedFile::Remove(const std::vector<std::string>& deliveryIDs) {
  std::erase_if(list_.events, [&](const exporter::ParkedEvent& ev) {
    return std::find(deliveryIDs.begin(), deliveryIDs.end(), ev.DeliveryID) !=
           deliveryIDs.end();
  });
  return Save();
}

platform::Error ParkedFile::Save() {
  platform::Error err = exporter::SaveParked(path_, list_.events, fs_);
  figures_.ParkedNow(static_cast<std::int64_t>(list_.events.size()));
  return err;
}

}  // namespace tavesk
