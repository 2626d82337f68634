/*
 * Reads one directory entry into a string, within a size limit and only if it is a regular file.
 * ReadPromFile examines the entry, follows at most one link inside the directory and opens the
 * result relative to the directory descriptor. ReadOpen then repeats the type check on the open
 * descriptor and reads to the end.
 */
#include "status/prom_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tools::status {

using platform::Error;

namespace {

Error Errno(const char* op, int errnum) {
  return Error::Msg(std::string(op) + ": " + platform::LowerFirst(std::strerror(errnum)));
}

// The name in the same directory that the link `name` points to; empty
// when it points anywhere else.
std::string SameDirTarget(int dir, const std::string& name) {
  char target[256];
  const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof target);
  // readlinkat cuts off a long target without an error, so a result that fills all 256 bytes may
  // be incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) == sizeof target) return "";
  const std::string t(target, static_cast<std::size_t>(n));
  if (t.find('/') != std::string::npos || t == "." || t == "..") return "";
  return t;
}

Error ReadOpen(int fd, std::string* text) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Errno("read", errno);
  if (!S_ISREG(st.st_mode)) return Error::Msg("not a regular file");
  if (static_cast<unsigned long long>(st.st_size) > kMaxPromFileBytes) {
    return Error::Msg("larger than 16 MiB");
  }
  text->clear();
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read", errno);
    if (n == 0) return Error();
    // The size from fstat can be outdated if the file is still growing, so the limit is enforced
    // again before each append.
    if (text->size() + static_cast<std::size_t>(n) > kMaxPromFileBytes) {
      return Error::Msg("larger than 16 MiB");
    }
    text->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Error ReadPromFile(int dir, const std::string& name, std::string* text) {
  std::string file = name;
  struct stat st;
  if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Errno("open", errno);
  }
  if (S_ISLNK(st.st_mode)) {
    file = SameDirTarget(dir, name);
    if (file.empty()) return Error::Msg("a symbolic link out of the directory");
    // Does not follow links either, so a link to another link fails the regular file test below.
    if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return Errno("open", errno);
    }
  }
  // Checked before opening, since opening a device can act on it; checked
  // again on what was opened, which may have been swapped in between.
  if (!S_ISREG(st.st_mode)) return Error::Msg("not a regular file");
  // O_NOFOLLOW makes a link put there since the check fail with ELOOP, and O_NONBLOCK keeps the
  // open from waiting on a FIFO with no writer.
  const int fd = ::openat(dir, file.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ELOOP ? Error::Msg("a symbolic link out of the directory")
                          : Errno("open", errno);
  }
  Error err = ReadOpen(fd, text);
  ::close(fd);
  return err;
}

}  // namespace tools::status
