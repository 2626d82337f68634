#pragma once

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace tavesk {

// The state directory's lock, held by this process for as long as it runs
// wherever the directory can be made: a second process on the same
// directory would deliver every event again. Used by one thread.
class StateDirLock final {
 public:
  // The directory is made and opened through `fs`, and a held lock is
  // waited for on `clock`; both must outlive the lock.
  StateDirLock(std::string dir, platform::FileSystem* fs,
               platform::Clock* clock)
      : dir_(std::move(dir)), fs_(fs), clock_(clock) {}
  ~StateDirLock();
  StateDirLock(const StateDirLock&) = delete;
  StateDirLock& operator=(const StateDirLock&) = delete;

  // Makes the directory if it is missing, flushes its parent so that the
  // directory outlives a power cut, and locks it through its lock file,
  // waiting up to `wait` while another process holds it. A directory that
  // cannot be made holds no cursor to guard and is left unlocked (saves
  // report it); fails only when the made directory cannot be locked, as
  // exporter::LockStateDir does.
  platform::Error Hold(std::chrono::milliseconds wait);

  // Before a save: unless the lock file at the path is still the one this
  // process locked (the directory was made only later, or removed or
  // replaced since),
  // holds it anew without waiting. Fails when another process holds it.
  platform::Error Keep();

 private:
  void flushParent();
  // The locked file is the one at the path.
  bool StillAtPath() const;

  const std::string dir_;
  platform::FileSystem* const fs_;
  platform::Clock* const clock_;
  int fd_ = -1;  // the lock's descriptor; -1 while none is held
};

}  // namespace tavesk
