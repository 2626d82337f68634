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

// Opens `path` for reading, creating it when missing. An existing file is
// opened without O_CREAT: in a sticky directory the kernel may refuse
// O_CREAT on another user's file (fs.protected_regular).
Error OpenLockFile(const std::string& path, int* fd) {
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  for (;;) {
    int d = ::open(path.c_str(), kFlags);
    if (d >= 0) {
      *fd = d;
      return Error();
    }
    if (errno == EINTR) continue;
    if (errno != ENOENT) return Error::FromErrno("open", path, errno);
    d = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0644);
    if (d >= 0) {
      // Readable by the other users whatever the umask, so that they can
      // open it to test the lock.
      if (::fchmod(d, 0644) != 0) {
        const int err = errno;
        ::close(d);
        return Error::FromErrno("chmod", path, err);
      }
      *fd = d;
      return Error();
    }
    if (errno != EEXIST && errno != EINTR) {
      return Error::FromErrno("open", path, errno);
    }
  }
}

}  // namespace

Error LockDir(FileSystem* fs, Clock* clock, std::string_view dir,
              std::chrono::milliseconds wait, int* fd) {
  *fd = -1;
  const std::string path(dir);
  int d = -1;
  if (Error err = fs->OpenDir(path, &d)) return err;
  return LockOpen(fs, clock, d, path, wait, fd);
}

Error LockFile(FileSystem* fs, Clock* clock, std::string_view path,
               std::chrono::milliseconds wait, int* fd) {
  *fd = -1;
  const std::string p(path);
  int d = -1;
  if (Error err = OpenLockFile(p, &d)) return err;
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
