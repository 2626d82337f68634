#pragma once

#include <string>

#include "exporter/parked.h"
#include "exporter/parking.h"
#include "metrics/metrics.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace tavesk {

// The process's parking lot: parked events go to the end of the parked
// list's file, each with a warning "park" and counted in the figures.
class ParkedFile final : public exporter::ParkingLot {
 public:
  // `log`, `figures` and `fs` must outlive this object.
  ParkedFile(std::string path, platform::Logger& log, metrics::Metrics& figures,
             platform::FileSystem* fs = platform::FileSystem::Default())
      : path_(std::move(path)), log_(log), figures_(figures), fs_(fs) {}

  // Reads the list as it stands at start.
  platform::Error Load();
  platform::Error Park(const exporter::ParkedEvent& ev) override;

  const exporter::ParkedList& List() const { return list_; }
  // Removes the events with these IDs in one rewrite.
  platform::Error Remove(const std::vector<std::string>& deliveryIDs);
  // Changes records in place; Save then rewrites the list once.
  exporter::ParkedList& Edit() { return list_; }
  platform::Error Save();

 private:
  const std::string path_;
  platform::Logger& log_;
  metrics::Metrics& figures_;
  platform::FileSystem* const fs_;
  exporter::ParkedList list_;
};

}  // namespace tavesk
