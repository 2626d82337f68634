#include "state_dir.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"

namespace tavesk {
namespace {

constexpr uid_t kOwner = 4321;

// Enters `path` in a child process, since entering may change the user:
// 0 when it entered `want` (by inode) as `wantUid`, 1 when it was refused,
// 2 for anything else.
int EnterInChild(const std::string& path, const std::string& want, uid_t wantUid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (EnterStateDir(path)) ::_exit(1);
    struct stat here;
    struct stat there;
    const bool same = ::stat(".", &here) == 0 && ::stat(want.c_str(), &there) == 0 &&
                      here.st_ino == there.st_ino && here.st_dev == there.st_dev;
    ::_exit(same && ::geteuid() == wantUid && ::getuid() == wantUid ? 0 : 2);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Run as root on another user's files, tavesk-ctl follows only the links
// that root alone can have made, refuses a root-owned directory that
// others may write to, and otherwise becomes the directory's owner.
TEST(EnterStateDirTest, AsRootFollowsOnlyRootsLinksAndBecomesTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::test_support::ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The camera's directory, owned by its user, in a parent of its own.
  const std::string home = dir.Path("home");
  const std::string cam = dir.Path("home/cam");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(cam.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chown(cam.c_str(), kOwner, kOwner), 0);
  // A link the service manager would make: root's, in a root-only directory.
  ASSERT_EQ(::symlink("home/cam", dir.Path("by-root").c_str()), 0);
  // The owner's own link, and the owner's link to root's ground.
  ASSERT_EQ(::symlink("cam", dir.Path("home/by-owner").c_str()), 0);
  ASSERT_EQ(::lchown(dir.Path("home/by-owner").c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::symlink("..", dir.Path("home/to-root").c_str()), 0);
  ASSERT_EQ(::lchown(dir.Path("home/to-root").c_str(), kOwner, kOwner), 0);
  // A root link where others may write, and root's directory open to all.
  const std::string open = dir.Path("open");
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::symlink("../home/cam", dir.Path("open/link").c_str()), 0);

  struct Case {
    const char* name;
    std::string path;
    int want;
    uid_t wantUid;
  };
  const Case cases[] = {
      {"the directory itself", cam, 0, kOwner},
      {"through root's link", dir.Path("by-root"), 0, kOwner},
      {"through the owner's link", dir.Path("home/by-owner"), 1, 0},
      {"the owner's link into root's directory", dir.Path("home/to-root"), 1, 0},
      {"root's link where others may write", dir.Path("open/link"), 1, 0},
      {"root's directory others may write to", open, 1, 0},
      {"root's own directory", dir.path(), 0, 0},
  };
  for (const Case& tc : cases) {
    const std::string want = tc.want == 0 && tc.wantUid == 0 ? dir.path() : cam;
    EXPECT_EQ(EnterInChild(tc.path, want, tc.wantUid), tc.want) << tc.name;
  }
}

}  // namespace
}  // namespace tavesk
