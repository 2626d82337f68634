#include "state_dir.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string_view>

namespace tavesk {

namespace {

using platform::Error;

// As the system's path resolution allows.
constexpr int kMaxLinks = 40;

// Owned by root and changeable by nobody else.
bool rootOnly(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Puts the names of `path` in front of *todo, in order.
void pushNames(std::string_view path, std::deque<std::string>* todo) {
  std::deque<std::string> names;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    if (!name.empty() && name != ".") names.emplace_back(name);
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(slash + 1);
  }
  todo->insert(todo->begin(), names.begin(), names.end());
}

// Opens `dir` one name at a time from the root or the working directory,
// following only links that root alone can have made; *fd is the
// directory.
Error openAsRoot(const std::string& dir, int* fd) {
  int cur = ::open(dir.starts_with('/') ? "/" : ".",
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return Error::FromErrno("open", dir, errno);
  std::deque<std::string> todo;
  pushNames(dir, &todo);
  int links = 0;
  std::string walked = dir.starts_with('/') ? "" : ".";
  while (!todo.empty()) {
    const std::string name = std::move(todo.front());
    todo.pop_front();
    struct stat parent;
    struct stat st;
    if (::fstat(cur, &parent) != 0 ||
        ::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::close(cur);
      return Error::FromErrno("open", walked + "/" + name, err);
    }
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(cur, name.c_str(), target, sizeof target);
      if (!rootOnly(parent) || st.st_uid != 0 || ++links > kMaxLinks || n <= 0 ||
          static_cast<std::size_t>(n) >= sizeof target) {
        ::close(cur);
        return Error::Msg(walked + "/" + name +
                          " is a link that another user may have made: give "
                          "the state directory's own path");
      }
      const std::string_view to(target, static_cast<std::size_t>(n));
      if (to.starts_with('/')) {
        ::close(cur);
        cur = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cur < 0) return Error::FromErrno("open", "/", errno);
      }
      pushNames(to, &todo);
      continue;
    }
    // Not a link when looked at, and none may have taken its place since.
    const int next =
        ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(cur);
    walked += "/" + name;
    if (next < 0) return Error::FromErrno("open", walked, err);
    cur = next;
  }
  *fd = cur;
  return Error();
}

// Becomes the owner of the directory described by `st`: its user, its
// group, no other group.
Error becomeOwner(const std::string& dir, const struct stat& st) {
  if (::setgroups(0, nullptr) != 0 || ::setgid(st.st_gid) != 0 ||
      ::setuid(st.st_uid) != 0) {
    return Error::FromErrno("become the owner of", dir, errno);
  }
  return Error();
}

}  // namespace

Error EnterStateDir(const std::string& dir) {
  const bool root = ::geteuid() == 0;
  int fd = -1;
  if (root) {
    if (Error err = openAsRoot(dir, &fd)) return err;
  } else {
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno("open", dir, errno);
  }
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && ::fchdir(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!ok) return Error::FromErrno("enter", dir, err);
  if (!root) return Error();
  if (st.st_uid == 0) {
    if (!rootOnly(st)) {
      return Error::Msg(dir +
                        " belongs to root and others may write to it: not a "
                        "camera's state directory");
    }
    return Error();
  }
  return becomeOwner(dir, st);
}

}  // namespace tavesk
