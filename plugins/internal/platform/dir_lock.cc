#include "platform/dir_lock.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "platform/fs.h"

namespace platform {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{50};

}  // namespace

Error LockDir(std::string_view dir, std::chrono::milliseconds wait, int* fd) {
  *fd = -1;
  const std::string path(dir);
  int d = -1;
  if (Error err = FileSystem::Default()->OpenDir(path, &d)) return err;

  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(d, LOCK_EX | LOCK_NB) == 0) {
      *fd = d;
      return Error();
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) {
      ::close(d);
      return Error::FromErrno("lock", path, err);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(d);
      return Error::Msg("lock " + path + ": held by another process");
    }
    std::this_thread::sleep_for(kRetryInterval);
  }
}

}  // namespace platform
