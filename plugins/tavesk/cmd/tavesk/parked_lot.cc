/*
 * Keeps the parked list, its file and the figures in step, with the file changed before the
 * figures. Park notes in unsure_ where the list ended, and Kept or Unpark then settles that mark;
 * a second Park replaces it, so only the latest one can be taken back.
 */
#include "parked_lot.h"

#include <unordered_set>
#include <utility>

namespace tavesk {

platform::Error ParkedFile::Load() {
  // A mark from before the load may not fit the list read now.
  unsure_.reset();
  platform::Error err = exporter::LoadParked(path_, &list_, fs_);
  figures_.ParkingOn(static_cast<std::int64_t>(list_.events.size()));
  return err;
}

platform::Error ParkedFile::Park(const exporter::ParkedEvent& ev) {
  // Taken before the append, which moves the list's end.
  const exporter::ParkedMark before = list_.End();
  if (platform::Error err = exporter::AppendParked(path_, ev, &list_, fs_)) {
    return err;
  }
  unsure_ = before;
  figures_.ParkedNow(static_cast<std::int64_t>(list_.events.size()));
  return platform::Error();
}

// The byte count tells whether Park wrote: a mark at 120 with the list now at 180 means appended,
// still 120 means already listed. It is compared before the reset clears the mark.
void ParkedFile::Kept(const exporter::ParkedEvent& ev) {
  // An event listed before (by a run that died before it saved its
  // cursor) was counted then.
  const bool appended = unsure_ && unsure_->bytes != list_.bytes;
  unsure_.reset();
  log_.Warn("park", platform::Error::Msg(
                        ev.DeliveryID + " after " + std::to_string(ev.Attempts) +
                        " refused deliveries: " + ev.LastError));
  if (appended) {
    figures_.Parked(static_cast<std::int64_t>(list_.events.size()));
  }
}

platform::Error ParkedFile::Unpark(const exporter::ParkedEvent& /*ev*/) {
  if (!unsure_) return platform::Error();
  if (platform::Error err = exporter::CutParked(path_, *unsure_, &list_, fs_)) {
    return err;
  }
  // Cleared only after the cut succeeds, so a failed Unpark can be tried again.
  unsure_.reset();
  figures_.ParkedNow(static_cast<std::int64_t>(list_.events.size()));
  return platform::Error();
}

platform::Error ParkedFile::Remove(const std::vector<std::string>& deliveryIDs) {
  const std::unordered_set<std::string> gone(deliveryIDs.begin(),
                                             deliveryIDs.end());
  // Built apart from list_, so a failed rewrite leaves that untouched.
  exporter::ParkedList kept;
  kept.unreadable = list_.unreadable;
  for (const exporter::ParkedEvent& ev : list_.events) {
    if (gone.count(ev.DeliveryID) == 0) kept.events.push_back(ev);
  }
  if (kept.events.size() == list_.events.size()) return platform::Error();
  if (platform::Error err = exporter::RewriteParked(path_, &kept, fs_)) {
    return err;
  }
  list_ = std::move(kept);
  counted();
  return platform::Error();
}

platform::Error ParkedFile::Save() {
  if (platform::Error err = exporter::RewriteParked(path_, &list_, fs_)) {
    return err;
  }
  counted();
  return platform::Error();
}

// After a rewrite: no append is left to take back, and the figures show
// what the list now holds.
void ParkedFile::counted() {
  // The mark is a position in the file before the rewrite; a later Unpark would cut the new one
  // there.
  unsure_.reset();
  figures_.ParkedNow(static_cast<std::int64_t>(list_.events.size()));
}

}  // namespace tavesk
