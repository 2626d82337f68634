#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using test_support::ScratchDir;

// flock locks belong to an open file description, so two descriptors of one
// process stand for two processes here.
TEST(LockDirTest, OneHolderAtATimeAndNoFileAdded) {
  ScratchDir dir;
  int first = -1;
  ASSERT_FALSE(LockDir(dir.path(), milliseconds(0), &first));
  ASSERT_GE(first, 0);
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);

  int second = 7;
  Error err = LockDir(dir.path(), milliseconds(0), &second);
  EXPECT_EQ(err.message(), "lock " + dir.path() + ": held by another process");
  EXPECT_EQ(second, -1);

  // Closing the holder's descriptor (as the end of its process does) frees
  // the directory.
  ASSERT_EQ(::close(first), 0);
  ASSERT_FALSE(LockDir(dir.path(), milliseconds(0), &second));
  EXPECT_TRUE(dir.Names().empty());
  ::close(second);
}

TEST(LockDirTest, WhatIsNotADirectoryIsAnOpenError) {
  ScratchDir dir;
  test_support::WriteFile(dir.Path("file"), "x");
  struct {
    std::string path;
    std::string message;
    ErrorKind kind;
  } const cases[] = {
      {dir.Path("missing"), "open " + dir.Path("missing") + ": ",
       ErrorKind::kNotExist},
      {dir.Path("file"), "open " + dir.Path("file") + ": ", ErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    int fd = 7;
    Error err = LockDir(c.path, milliseconds(0), &fd);
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    EXPECT_EQ(err.Is(ErrorKind::kNotExist), c.kind == ErrorKind::kNotExist);
    EXPECT_EQ(fd, -1);
  }
}

// The file is made readable by everyone whatever the umask (a process of
// another user must open it to test the lock) and stays after the lock ends.
TEST(LockFileTest, CreatedReadableOneHolderAtATimeAndKept) {
  ScratchDir dir;
  const std::string path = dir.Path("camera-ab.lock");
  const mode_t old = ::umask(077);
  int first = -1;
  Error err = LockFile(path, milliseconds(0), &first);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  int second = 7;
  err = LockFile(path, milliseconds(120), &second);
  EXPECT_EQ(err.message(), "lock " + path + ": held by another process");
  EXPECT_EQ(second, -1);

  ASSERT_EQ(::close(first), 0);
  ASSERT_FALSE(LockFile(path, milliseconds(0), &second));
  ::close(second);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"camera-ab.lock"});
}

TEST(LockFileTest, SymbolicLinkAndMissingDirectoryAreOpenErrors) {
  ScratchDir dir;
  test_support::WriteFile(dir.Path("target"), "");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
  for (const std::string& path : {dir.Path("link"), dir.Path("no/x.lock")}) {
    SCOPED_TRACE(path);
    int fd = 7;
    Error err = LockFile(path, milliseconds(0), &fd);
    EXPECT_EQ(err.message().rfind("open " + path + ": ", 0), 0u) << err.message();
    EXPECT_EQ(fd, -1);
  }
}

TEST(MakeSharedDirTest, StickyAndWritableByAllWhateverTheUmask) {
  ScratchDir dir;
  const std::string path = dir.Path("locks");
  const mode_t old = ::umask(077);
  Error made = MakeSharedDir(path);
  Error again = MakeSharedDir(path);
  ::umask(old);
  ASSERT_FALSE(made) << made.message();
  ASSERT_FALSE(again) << again.message();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(MakeSharedDir(dir.Path("no/locks")).message().rfind("mkdir ", 0), 0u);
}

}  // namespace
}  // namespace platform
