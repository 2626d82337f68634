#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

namespace platform {
namespace test_support {

// A user and a group that own nothing of the test's: nobody on most systems.
inline constexpr uid_t kOtherUID = 65534;
inline constexpr gid_t kOtherGID = 65534;

// Runs `fn` in a child process as another local user: `uid`, `gid` and the
// supplementary `groups` only. Returns what `fn` returned (0 to 255), or -1
// when the child could not be made or could not become that user (the test
// does not run as root). The child shares nothing with the test but what
// it inherits at the fork, so `fn` must not touch gtest.
inline int AsOtherUser(const std::function<int()>& fn,
                       const std::vector<gid_t>& groups = {},
                       uid_t uid = kOtherUID, gid_t gid = kOtherGID) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(255);
    }
    ::_exit(fn() & 0xff);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace test_support
}  // namespace platform
