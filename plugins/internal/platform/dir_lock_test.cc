#include "platform/dir_lock.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace platform
