/*
 * Implements the file-system interface with POSIX calls and turns their failures into error values
 * that carry the operation, the path and errno. Calls that a signal can interrupt are mostly
 * repeated on EINTR, but close is not. Files opened for appending or whole reads are checked
 * through the open descriptor before use. One process-wide instance serves all callers, and its
 * only mutable state is a random generator behind a mutex.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <string>

namespace platform {

namespace {

// Strips trailing separators, keeping a lone "/".
std::string_view TrimSeparators(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// stat follows symbolic links, so a link to a directory counts as one.
bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Leaves errno from the last attempt for the caller to report. The mode matters only when flags
// include O_CREAT.
int OpenRetry(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem() : gen_(std::random_device{}()) {}

  // Works from the end of the path towards the root, then creates on the way back. For "/a/b/c"
  // with only "/a" present, it recurses to "/a/b" and then "/a", which exists, and then makes
  // "/a/b" and "/a/b/c" in that order.
  Error MakeDirs(std::string_view path) override {
    std::string p(path);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error();
      return Error::FromErrno("mkdir", p, ENOTDIR);
    }
    // Without the trim, the last slash of "a/b/" would be the trailing one and the parent would
    // come out as "a/b" itself.
    std::string_view trimmed = TrimSeparators(path);
    std::size_t slash = trimmed.rfind('/');
    // The recursion ends at a bare relative name, which has no slash, or at a name directly under
    // the root, whose slash is at 0.
    if (slash != std::string_view::npos && slash > 0) {
      if (Error err = MakeDirs(TrimSeparators(trimmed.substr(0, slash)))) {
        return err;
      }
    }
    if (::mkdir(p.c_str(), 0755) != 0) {
      // Saved first, because the stat inside IsDir may overwrite errno.
      int err = errno;
      // Someone else may have made it in the meantime.
      if (IsDir(p)) return Error();
      return Error::FromErrno("mkdir", p, err);
    }
    return Error();
  }

  Error CreateExclusive(std::string_view path, int* fd) override {
    std::string p(path);
    *fd = OpenRetry(p, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (*fd < 0) return Error::FromErrno("open", p, errno);
    return Error();
  }

  Error OpenAppend(std::string_view path, int* fd) override {
    const std::string p(path);
    *fd = OpenRetry(
        p, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
        0600);
    if (*fd < 0) return Error::FromErrno("open", p, errno);
    // Past this check the caller owns the descriptor. On failure it is closed here and *fd goes
    // back to -1, so the caller has nothing to close.
    if (Error err = CheckRegular(*fd, "open", p)) {
      ::close(*fd);
      *fd = -1;
      return err;
    }
    return Error();
  }

  Error SetMode(int fd, std::string_view path, std::uint32_t mode) override {
    for (;;) {
      if (::fchmod(fd, static_cast<mode_t>(mode)) == 0) return Error();
      if (errno == EINTR) continue;
      return Error::FromErrno("chmod", path, errno);
    }
  }

  // Each pass drops what the kernel accepted: if 4 of 10 bytes are written, the next call offers
  // the remaining 6. A failure can therefore leave part of the data in the file. Empty data makes
  // no system call.
  Error Write(int fd, std::string_view path, std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::FromErrno("write", path, errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
  }

  Error Truncate(int fd, std::string_view path, std::int64_t size) override {
    for (;;) {
      if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return Error();
      if (errno == EINTR) continue;
      return Error::FromErrno("truncate", path, errno);
    }
  }

  Error Sync(int fd, std::string_view path) override {
#ifdef __APPLE__
    // fsync alone leaves the data in the drive's cache on macOS.
    for (;;) {
      if (::fcntl(fd, F_FULLFSYNC) == 0) return Error();
      if (errno == EINTR) continue;
      // The file system does not offer the full flush, so control falls through to plain fsync
      // below.
      if (errno == ENOTSUP) break;
      return Error::FromErrno("sync", path, errno);
    }
#endif
    for (;;) {
      if (::fsync(fd) == 0) return Error();
      if (errno == EINTR) continue;
      return Error::FromErrno("sync", path, errno);
    }
  }

  Error Close(int fd, std::string_view path) override {
    // Never retried: after an interrupted close the descriptor may already
    // be gone and its number reused.
    if (::close(fd) != 0) return Error::FromErrno("close", path, errno);
    return Error();
  }

  Error Rename(std::string_view from, std::string_view to) override {
    std::string f(from), t(to);
    if (::rename(f.c_str(), t.c_str()) != 0) {
      // Both paths go into the text, since errno does not say which of them was at fault.
      return Error::FromErrno("rename", f + " " + t, errno);
    }
    return Error();
  }

  Error OpenDir(std::string_view path, int* fd) override {
    std::string p(path);
    *fd = OpenRetry(p, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0) return Error::FromErrno("open", p, errno);
    return Error();
  }

  Error TryLock(int fd, std::string_view path, bool* locked) override {
    *locked = false;
    for (;;) {
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        *locked = true;
        return Error();
      }
      // A lock held elsewhere is a normal outcome: success is returned with *locked still false,
      // so callers must look at both results.
      if (errno == EWOULDBLOCK) return Error();
      if (errno != EINTR) return Error::FromErrno("lock", path, errno);
    }
  }

  Error Remove(std::string_view path) override {
    std::string p(path);
    if (::unlink(p.c_str()) != 0) return Error::FromErrno("remove", p, errno);
    return Error();
  }

  Error ReadFile(std::string_view path, std::string* contents) override {
    contents->clear();
    std::string p(path);
    // O_NONBLOCK: opening a FIFO returns at once, and fstat then refuses it.
    int fd = OpenRetry(p, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return Error::FromErrno("open", p, errno);
    if (Error err = CheckRegular(fd, "read", p)) {
      ::close(fd);
      return err;
    }
    // Kept in a variable instead of returned from the loop, so that success and failure both reach
    // the single close below.
    Error result;
    char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        result = Error::FromErrno("read", p, errno);
        break;
      }
      if (n == 0) break;
      contents->append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Drops the chunks read before the failure, so a partial file is never taken for a whole one.
    if (result) contents->clear();
    return result;
  }

  Error ListDir(std::string_view path,
                std::vector<std::string>* names) override {
    names->clear();
    std::string p(path);
    DIR* dir = ::opendir(p.c_str());
    if (dir == nullptr) return Error::FromErrno("open", p, errno);
    // readdir returns null both at the end and on failure, and only errno tells the two apart, so
    // it has to start at zero.
    errno = 0;
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      // The entry's storage may be reused by the next readdir, so the name is copied into the
      // vector.
      if (name != "." && name != "..") names->emplace_back(name);
    }
    // Saved before closedir, which may change errno.
    const int err = errno;
    ::closedir(dir);
    if (err != 0) {
      names->clear();
      return Error::FromErrno("list", p, err);
    }
    return Error();
  }

  std::uint32_t Random32() override {
    // Drawing a number changes the generator's state, so concurrent callers must take turns.
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<std::uint32_t>(gen_());
  }

 private:
  std::mutex mu_;
  std::mt19937 gen_;  // guarded by mu_
};

}  // namespace

Error CheckRegular(int fd, std::string_view op, std::string_view path) {
  struct stat st;
  // Asks about the descriptor and not the path, so the answer holds for the file actually opened
  // even if the name has since been pointed elsewhere.
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) {
    return Error::Msg(std::string(op) + " " + std::string(path) +
                      ": not a regular file");
  }
  return Error();
}

FileSystem::~FileSystem() = default;

FileSystem* FileSystem::Default() {
  // Initialised once, even when threads race to the first call. As the object is never destroyed,
  // it stays usable while other static objects are being torn down at exit.
  static FileSystem* const fs = new PosixFileSystem;
  return fs;
}

}  // namespace platform
