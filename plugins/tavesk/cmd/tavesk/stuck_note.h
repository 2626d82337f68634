#pragma once

#include <string>
#include <utility>

#include "exporter/requests.h"
#include "metrics/metrics.h"
#include "platform/fs.h"

namespace tavesk {

// Keeps the state directory's note of the event the camera is stuck on, for
// `tavesk-ctl show`, which reads no settings and so no metrics file: written
// when the camera gets stuck on another event, removed once it is not. Used
// on the polling thread.
class StuckNoteFile final {
 public:
  // `fs` must outlive this object.
  StuckNoteFile(std::string path, platform::FileSystem* fs)
      : path_(std::move(path)), fs_(fs) {}

  // After a cycle: the note as `stuck` says. A note that cannot be written
  // only informs, so a failure is tried again after the next cycle.
  void Update(const metrics::StuckEvent& stuck);

 private:
  const std::string path_;
  platform::FileSystem* const fs_;
  bool known_ = false;  // whether the file is known to match written_
  exporter::StuckNote written_;
};

}  // namespace tavesk
