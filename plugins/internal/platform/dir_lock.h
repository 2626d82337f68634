#pragma once

#include <chrono>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace platform {

// Takes an exclusive advisory lock (flock) on the directory `dir` itself,
// through a descriptor of its own: no file is added to the directory. While
// another descriptor holds it, tries again every 50 ms on `clock` for up to
// `wait`. On success *fd is the descriptor that holds the lock
// (close-on-exec): the lock lasts until it is closed or the process ends,
// however it ends, so a crash never leaves it behind. On failure *fd is -1 and the error is
// "open <dir>: <reason>", "lock <dir>: <reason>", or, when the wait ran out,
// "lock <dir>: held by another process".
Error LockDir(FileSystem* fs, Clock* clock, std::string_view dir,
              std::chrono::milliseconds wait, int* fd);

}  // namespace platform
