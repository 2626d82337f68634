#pragma once

#include <optional>
#include <string>
#include <vector>

#include "exporter/parked.h"
#include "exporter/parking.h"
#include "metrics/metrics.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"

namespace tavesk {

// The process's parked list, the only writer of its file while the process
// runs: events the poll cycle parks go to the end of the file, each with a
// warning "park" once it stays parked; the operator's requests change it in
// one rewrite each, which keeps the lines it cannot read. The figures
// always show how many events it holds. Used on the polling thread only.
class ParkedFile final : public exporter::ParkingLot {
 public:
  // `log`, `figures` and `fs` must outlive this object.
  ParkedFile(std::string path, platform::Logger& log, metrics::Metrics& figures,
             platform::FileSystem* fs)
      : path_(std::move(path)), log_(log), figures_(figures), fs_(fs) {}

  // Reads the list as it stands at start.
  platform::Error Load();

  // Appends `ev` unless its delivery ID is listed, durably; the figures
  // show it at once. On its own (an operator's skip) the event is parked
  // for good.
  platform::Error Park(const exporter::ParkedEvent& ev) override;
  // The warning "park", and the event counted among those parked since
  // the start when this Park appended it.
  void Kept(const exporter::ParkedEvent& ev) override;
  // Cuts the file back to where it ended before the last Park.
  platform::Error Unpark(const exporter::ParkedEvent& ev) override;

  const exporter::ParkedList& List() const { return list_; }
  // Takes the events with these delivery IDs off the list in one rewrite,
  // which keeps the unreadable lines; none of them listed: nothing written.
  // On failure the list stays as it was.
  platform::Error Remove(const std::vector<std::string>& deliveryIDs);
  // The list to change in place (an event's record, say), then Save it in
  // one rewrite. When Save fails, the list in memory keeps the change that
  // its file lacks: Load reads the file again.
  exporter::ParkedList& Edit() { return list_; }
  platform::Error Save();

 private:
  void counted();

  const std::string path_;
  platform::Logger& log_;
  metrics::Metrics& figures_;
  platform::FileSystem* const fs_;
  exporter::ParkedList list_;
  // Where the list ended before the Park that is neither Kept nor taken
  // back yet.
  std::optional<exporter::ParkedMark> unsure_;
};

}  // namespace tavesk
