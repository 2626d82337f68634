#include "platform/dir_lock.h"

#include <string>

namespace platform {
namespace {

constexpr std::chrono::milliseconds kRetryInterval{50};

}  // namespace

Error LockDir(FileSystem* fs, Clock* clock, std::string_view dir,
              std::chrono::milliseconds wait, int* fd) {
  *fd = -1;
  const std::string path(dir);
  int d = -1;
  if (Error err = fs->OpenDir(path, &d)) return err;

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
      return Error::Msg("lock " + path + ": held by another process");
    }
    clock->WaitUntil(Context::Background(), clock->Now() + kRetryInterval);
  }
}

}  // namespace platform
