#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

Error readAll(int fd, const std::string& path, std::size_t limit,
              std::string* contents) {
  // One byte past the limit tells a file that is too long from one that
  // fits exactly, also when its size changed since fstat.
  char buf[4096];
  while (contents->size() <= limit) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read", path, errno);
    if (n == 0) return Error();
    contents->append(buf, static_cast<std::size_t>(n));
  }
  return Error::Msg("read " + path + ": more than " + std::to_string(limit) +
                    " bytes");
}

}  // namespace

Error ReadSmallFile(std::string_view path, std::size_t limit,
                    std::string* contents, std::uint32_t* mode) {
  contents->clear();
  *mode = 0;
  const std::string p(path);
  // O_NONBLOCK: opening a FIFO with no writer would wait forever otherwise.
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::FromErrno("open", p, errno);
  struct stat st;
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error::FromErrno("read", p, errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = Error::Msg("read " + p + ": not a regular file");
  } else if (static_cast<std::uint64_t>(st.st_size) > limit) {
    err = Error::Msg("read " + p + ": more than " + std::to_string(limit) +
                     " bytes");
  } else {
    err = readAll(fd, p, limit, contents);
  }
  ::close(fd);
  if (err) {
    contents->clear();
    return err;
  }
  *mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return Error();
}

}  // namespace platform
