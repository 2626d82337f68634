#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform {

// The file-system calls the rest of the program makes, behind one interface
// so that tests can make any single step fail. Files are plain descriptors;
// the calls that take one also take the path it was opened under, used only
// in error texts.
//
// Failures come from Error::FromErrno: "<op> <path>: <reason>", with ENOENT
// as kNotExist and EEXIST as kExist.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem();

  // The real file system. Never deleted; safe for concurrent use.
  static FileSystem* Default();

  // Creates `path` and every missing parent with mode 0755 (less the umask).
  // An existing directory is no error; any other file in the way is.
  virtual Error MakeDirs(std::string_view path) = 0;

  // Creates a new file for reading and writing with mode 0600 (less the
  // umask); fails with kExist when the name is taken.
  virtual Error CreateExclusive(std::string_view path, int* fd) = 0;

  // Opens a file for writing at its end, creating it with mode 0600 (less
  // the umask) when missing. As ReadFile, only a regular file, and not
  // through a symbolic link at the end of the path.
  virtual Error OpenAppend(std::string_view path, int* fd) = 0;

  // Sets the permission bits of an open file to exactly `mode`: unlike the
  // mode given at creation, the umask does not apply.
  virtual Error SetMode(int fd, std::string_view path, std::uint32_t mode) = 0;

  // Writes all of `data`, continuing after short writes and interruptions.
  virtual Error Write(int fd, std::string_view path, std::string_view data) = 0;

  // Cuts an open file (opened for writing) to `size` bytes.
  virtual Error Truncate(int fd, std::string_view path, std::int64_t size) = 0;

  // Flushes the file or directory to stable storage. On macOS this is the
  // full flush that also empties the drive's cache, or fsync where the file
  // system does not support it.
  virtual Error Sync(int fd, std::string_view path) = 0;

  // Closes `fd`. The descriptor must not be used again, whatever the result.
  virtual Error Close(int fd, std::string_view path) = 0;

  // Replaces `to` with `from` in one step. A symbolic link at `to` is itself
  // replaced; a directory at `to` is refused.
  virtual Error Rename(std::string_view from, std::string_view to) = 0;

  // Opens a directory for reading (for Sync).
  virtual Error OpenDir(std::string_view path, int* fd) = 0;

  // Takes an exclusive advisory lock (flock) on an open file or directory
  // without waiting: *locked is false when another open file description
  // holds it, which is no error.
  virtual Error TryLock(int fd, std::string_view path, bool* locked) = 0;

  // Removes a file (not a directory).
  virtual Error Remove(std::string_view path) = 0;

  // Reads the whole file into *contents; left empty on failure. Only a
  // regular file is read, and not through a symbolic link at the end of the
  // path: a state file that another user swapped for a link or a FIFO is
  // refused ("not a regular file") rather than followed or waited on.
  virtual Error ReadFile(std::string_view path, std::string* contents) = 0;

  // A random number for temporary names; not of cryptographic strength.
  virtual std::uint32_t Random32() = 0;

  // The names in the directory `path`, "." and ".." left out, in no
  // particular order.
  virtual Error ListDir(std::string_view path,
                        std::vector<std::string>* names) = 0;
};

// No error when the open `fd` is a regular file; otherwise "<op> <path>:
// not a regular file", or "stat <path>: <reason>" when it cannot be looked
// at. `fd` stays open either way. For opening what another user could have
// swapped for a FIFO, a device or a directory.
Error CheckRegular(int fd, std::string_view op, std::string_view path);

}  // namespace platform
