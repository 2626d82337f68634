#include "state_dir_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include "exporter/requests.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace tavesk {

StateDirLock::~StateDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

platform::Error StateDirLock::Hold(std::chrono::milliseconds wait) {
  if (!fs_->MakeDirs(dir_).ok()) {
    return platform::Error();
  }
  flushParent();
  int fd = -1;
  if (platform::Error err =
          exporter::LockStateDir(fs_, clock_, dir_, wait, &fd)) {
    return err;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return platform::Error();
}

platform::Error StateDirLock::Keep() {
  if (fd_ >= 0 && StillAtPath()) return platform::Error();
  return Hold(std::chrono::milliseconds(0));
}

void StateDirLock::flushParent() {
  // A directory just made is there for good only once its parent is
  // flushed: before that a power cut could take it away with every file
  // saved in it, the cursor and the parked list included. A parent that
  // cannot be opened or flushed leaves it as durable as it was.
  const std::string parent = platform::DirPath(dir_);
  int fd = -1;
  if (fs_->OpenDir(parent, &fd)) return;
  fs_->Sync(fd, parent).IgnoreError();
  fs_->Close(fd, parent).IgnoreError();
}

bool StateDirLock::StillAtPath() const {
  const std::string path = platform::JoinPath(dir_, exporter::kLockFile);
  struct stat locked;
  struct stat atPath;
  return ::fstat(fd_, &locked) == 0 && ::lstat(path.c_str(), &atPath) == 0 &&
         locked.st_dev == atPath.st_dev && locked.st_ino == atPath.st_ino;
}

}  // namespace tavesk
