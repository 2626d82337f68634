#pragma once

#include <string>

#include "exporter/parked.h"
#include "exporter/parking.h"
#include "metrics.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace tavesk {

// The process's parking lot: parked events go to the end of the parked
// list's file, each with a warning "park" and counted in the metrics.
class parkedFile final : public exporter::ParkingLot {
 public:
  // `metrics` may be null; `log` and `fs` must outlive this object.
  parkedFile(std::string path, platform::Logger& log, serviceMetrics* metrics,
             platform::FileSystem* fs = platform::FileSystem::Default())
      : path_(std::move(path)), log_(log), metrics_(metrics), fs_(fs) {}

  // Reads the list as it stands at start.
  platform::Error Load();
  platform::Error Park(const exporter::ParkedEvent& ev) override;

 private:
  const std::string path_;
  platform::Logger& log_;
  serviceMetrics* const metrics_;
  platform::FileSystem* const fs_;
  exporter::ParkedList list_;
};

}  // namespace tavesk
