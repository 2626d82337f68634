#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{50};

// Locks the open descriptor `d` of `path`, waiting up to `wait`; closes it
// on failure.
Error LockOpen(FileSystem* fs, Clock* clock, int d, const std::string& path,
               std::chrono::milliseconds wait, int* fd) {
  const SteadyClock::time_point deadline = clock->Now() + wait;
  for (;;) {
    bool locked = false;
    if (Error err = fs->TryLock(d, path, &locked)) {
      fs->Close(d, path).IgnoreError();
      return err;
    }
    if (locked) {
      *fd = d;
      return Error();
    }
    if (clock->Now() >= deadline) {
      fs->Close(d, path).IgnoreError();
      return Error::Msg("lock " + path + ": held by another process",
                        ErrorKind::kLocked);
    }
    clock->WaitUntil(Context::Background(), clock->Now() + kRetryInterval);
  }
}

// Opens the regular file `path` for reading, creating it with `mode` when
// missing. An existing file is opened without O_CREAT: in a sticky
// directory the kernel may refuse O_CREAT on another user's file
// (fs.protected_regular). O_NONBLOCK: a FIFO opens at once, and is then
// refused.
Error OpenLockFile(const std::string& path, std::uint32_t mode, int* fd) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int d = -1;
  bool made = false;
  while (d < 0) {
    d = ::open(path.c_str(), kFlags);
    if (d >= 0) break;
    if (errno == EINTR) continue;
    if (errno != ENOENT) return Error::FromErrno("open", path, errno);
    d = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, mode & 07777);
    made = d >= 0;
    if (d < 0 && errno != EEXIST && errno != EINTR) {
      return Error::FromErrno("open", path, errno);
    }
  }
  if (Error err = CheckRegular(d, "open", path)) {
    ::close(d);
    return err;
  }
  // The umask took bits from the mode given to open.
  if (made && ::fchmod(d, mode & 07777) != 0) {
    const int err = errno;
    ::close(d);
    return Error::FromErrno("chmod", path, err);
  }
  *fd = d;
  return Error();
}

}  // namespace

Error LockFile(FileSystem* fs, Clock* clock, std::string_view path,
               std::uint32_t mode, std::chrono::milliseconds wait, int* fd) {
  *fd = -1;
  const std::string p(path);
  int d = -1;
  if (Error err = OpenLockFile(p, mode, &d)) return err;
  return LockOpen(fs, clock, d, p, wait, fd);
}

Error MakeSharedDir(std::string_view dir) {
  const std::string path(dir);
  if (::mkdir(path.c_str(), 01777) != 0) {
    if (errno == EEXIST) return Error();
    return Error::FromErrno("mkdir", path, errno);
  }
  // The umask took bits from the mode given to mkdir.
  if (::chmod(path.c_str(), 01777) != 0) {
    return Error::FromErrno("chmod", path, errno);
  }
  return Error();
}

}  // namespace platform
