#pragma once

// Reading one .prom entry of a directory that others can write, with no
// trust in what the entry is.

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace tools::status {

// Larger than any file tavesk writes, even with a camera ID of 100,000
// characters on every line.
inline constexpr std::size_t kMaxPromFileBytes = 16u << 20;

// Reads the entry `name` of the directory open as `dir` into *text. Only a
// regular file of at most kMaxPromFileBytes is read, or a symbolic link to
// the name of one in the same directory; nothing else is opened, nothing
// blocks, and a file that grows past the bound while read fails. Errors
// say why, without the name: "not a regular file", "a symbolic link out
// of the directory", "larger than 16 MiB", or "open: <reason>" and
// "read: <reason>".
platform::Error ReadPromFile(int dir, const std::string& name,
                             std::string* text);

}  // namespace tools::status
