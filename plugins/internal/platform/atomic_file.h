#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/fs.h"

namespace platform {

// How WriteFileAtomic writes.
struct AtomicWrite {
  // The temporary file is `tempPrefix` followed by a random number, in the
  // directory of the target; a name that is taken is drawn again.
  std::string tempPrefix;
  // The file's permission bits, set exactly whatever the umask; absent: the
  // creation mode, 0600 less the umask.
  std::optional<std::uint32_t> mode;
  // Flush the file to stable storage before the rename and the directory
  // after it, so that the new content survives a power cut.
  bool durable = false;
};

// The steps of WriteFileAtomic, in order.
enum class AtomicStep {
  kCreate,    // the temporary file; also when every name drawn was taken
  kMode,
  kWrite,
  kSync,
  kClose,
  kRename,
  kSyncDir,   // durable only: the new content is in place already
  kCloseDir,  // likewise
};

// Puts `text` at `path` in one step through `fs`, so that a reader sees the
// previous or the new content, never a part: the text goes into a temporary
// file in the same directory (which must exist), which is closed and
// renamed over `path`. The temporary file is removed on failure, and no
// descriptor stays open. The error is that of the failed step ("open ...",
// "chmod ...", "write ...", "fsync ...", "close ...", "rename ..."), and
// *failed (when given) names the step. A directory that cannot be opened
// for its flush is no error.
Error WriteFileAtomic(FileSystem* fs, std::string_view path,
                      std::string_view text, const AtomicWrite& how,
                      AtomicStep* failed = nullptr);

}  // namespace platform
