#pragma once

#include <chrono>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace platform {

// Advisory locks (flock) that last until their descriptor is closed or the
// process ends, however it ends, so a crash never leaves one behind. While
// another descriptor holds the lock, each call tries again every 50 ms on
// `clock` for up to `wait`. On success *fd is the descriptor that holds the
// lock (close-on-exec); on failure it is -1 and the error is "open <path>:
// <reason>", "lock <path>: <reason>", or, when the wait ran out, "lock
// <path>: held by another process" (kLocked).

// Locks the directory `dir` itself, through a descriptor of its own: no
// file is added to the directory.
Error LockDir(FileSystem* fs, Clock* clock, std::string_view dir,
              std::chrono::milliseconds wait, int* fd);

// Locks the file `path`, created empty with mode 0644 when missing and
// never removed: processes of different users share it, and removing a
// lock file would let a later process lock a new file of the same name
// while the old one is still held. A symbolic link is refused.
Error LockFile(FileSystem* fs, Clock* clock, std::string_view path,
               std::chrono::milliseconds wait, int* fd);

// Makes the directory `dir`, when missing, with mode 1777 (like /tmp and
// /run/lock), so that processes of every user can add their lock files and
// none can remove another's. Its parent must exist.
Error MakeSharedDir(std::string_view dir);

}  // namespace platform
