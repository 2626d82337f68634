#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace platform {

// Advisory locks (flock) that last until their descriptor is closed or the
// process ends, however it ends, so a crash never leaves one behind. While
// another descriptor holds the lock, the call tries again every 50 ms on
// `clock` for up to `wait`. On success *fd is the descriptor that holds the
// lock (close-on-exec); on failure it is -1 and the error is "open <path>:
// <reason>", "open <path>: not a regular file", "lock <path>: <reason>", or,
// when the wait ran out, "lock <path>: held by another process" (kLocked).

// Locks the file `path`, created empty with permission bits `mode` (set
// exactly, whatever the umask) when missing, and never removed: removing a
// lock file would let a later process lock a new file of the same name
// while the old one is still held. flock needs only a descriptor open for
// reading, so whoever may read the file may hold its lock: `mode` says who.
// Only a regular file is locked: a symbolic link, a FIFO or a device at
// `path` is an open error at once, never followed and never waited on.
Error LockFile(FileSystem* fs, Clock* clock, std::string_view path,
               std::uint32_t mode, std::chrono::milliseconds wait, int* fd);

// Makes the directory `dir`, when missing, with mode 1777 (like /tmp and
// /run/lock), so that processes of every user can add their lock files and
// none can remove another's. Its parent must exist.
Error MakeSharedDir(std::string_view dir);

}  // namespace platform
