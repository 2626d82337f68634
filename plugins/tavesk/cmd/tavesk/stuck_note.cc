/*
 * Brings the note on disk in line with the latest stuck event, skipping all file work while the
 * event equals the one last handled without error.
 */
#include "stuck_note.h"

#include "sidecar/statefile.h"

namespace tavesk {

void StuckNoteFile::Update(const metrics::StuckEvent& stuck) {
  const exporter::StuckNote now{.DeliveryID = stuck.deliveryID,
                                .SinceMS = stuck.sinceMS,
                                .Reason = std::string(stuck.reason)};
  if (known_ && now.DeliveryID == written_.DeliveryID &&
      now.SinceMS == written_.SinceMS && now.Reason == written_.Reason) {
    return;
  }
  platform::Error err;
  if (now.DeliveryID.empty()) {
    err = fs_->Remove(path_);
    // A note already gone is the wanted result, not a failure.
    if (err.Is(platform::ErrorKind::kNotExist)) err = platform::Error();
  } else {
    err = sidecar::SaveJSONAtomic(path_, "stuck", now, fs_);
  }
  known_ = !err;
  written_ = now;
}

}  // namespace tavesk
