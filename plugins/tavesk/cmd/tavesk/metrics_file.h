#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

namespace tavesk {

// Puts `text` at `path` in one step, so that a reader sees the previous or
// the new content, never a part: the text goes into a hidden temporary file
// in the same directory (a name the textfile collector never reads), which
// gets mode 0644 whatever the umask (the collector runs as another user), is
// closed and renamed over `path`. Nothing is flushed to stable storage: the
// figures are rewritten within seconds and are worth no disk flush.
//
// The temporary file is removed on failure. Errors are those of the failed
// step ("open ...", "chmod ...", "write ...", "close ...", "rename ...").
platform::Error writeMetricsFile(
    std::string_view path, std::string_view text,
    platform::FileSystem& fs = *platform::FileSystem::Default());

}  // namespace tavesk
