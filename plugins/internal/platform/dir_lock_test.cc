#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fs_wrapper.h"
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
  ASSERT_FALSE(LockDir(FileSystem::Default(), Clock::Default(), dir.path(), milliseconds(0), &first));
  ASSERT_GE(first, 0);
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);

  int second = 7;
  Error err = LockDir(FileSystem::Default(), Clock::Default(), dir.path(), milliseconds(0), &second);
  EXPECT_EQ(err.message(), "lock " + dir.path() + ": held by another process");
  EXPECT_EQ(second, -1);

  // Closing the holder's descriptor (as the end of its process does) frees
  // the directory.
  ASSERT_EQ(::close(first), 0);
  ASSERT_FALSE(LockDir(FileSystem::Default(), Clock::Default(), dir.path(), milliseconds(0), &second));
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
    Error err = LockDir(FileSystem::Default(), Clock::Default(), c.path,
                        milliseconds(0), &fd);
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
  Error err = LockFile(FileSystem::Default(), Clock::Default(), path, milliseconds(0), &first);
  ::umask(old);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  int second = 7;
  err = LockFile(FileSystem::Default(), Clock::Default(), path, milliseconds(120), &second);
  EXPECT_EQ(err.message(), "lock " + path + ": held by another process");
  EXPECT_TRUE(err.Is(ErrorKind::kLocked));
  EXPECT_EQ(second, -1);

  ASSERT_EQ(::close(first), 0);
  ASSERT_FALSE(LockFile(FileSystem::Default(), Clock::Default(), path, milliseconds(0), &second));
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
    Error err = LockFile(FileSystem::Default(), Clock::Default(), path, milliseconds(0), &fd);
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

// The real file system, with the lock held elsewhere for the first `busy`
// tries; counts the tries and the descriptors still open.
class BusyLock final : public test_support::FileSystemWrapper {
 public:
  explicit BusyLock(int busy)
      : FileSystemWrapper(FileSystem::Default()), busy_(busy) {}
  Error OpenDir(std::string_view path, int* fd) override {
    Error err = target()->OpenDir(path, fd);
    if (!err) ++open;
    return err;
  }
  Error TryLock(int fd, std::string_view path, bool* locked) override {
    if (++tries <= busy_) {
      *locked = false;
      return Error();
    }
    return target()->TryLock(fd, path, locked);
  }
  Error Close(int fd, std::string_view path) override {
    --open;
    return target()->Close(fd, path);
  }
  int tries = 0;
  int open = 0;

 private:
  const int busy_;
};

// A held lock is tried again every 50 ms on the clock until the wait runs
// out; a try on the deadline is the last.
TEST(LockDirTest, WaitsOnTheClockForAHeldLock) {
  struct Case {
    int busy;                   // tries that find the lock held
    milliseconds wait;
    bool locked;
    int tries;
    milliseconds waited;
  };
  const Case cases[] = {
      {0, milliseconds(200), true, 1, milliseconds(0)},
      {2, milliseconds(200), true, 3, milliseconds(100)},
      {4, milliseconds(200), true, 5, milliseconds(200)},
      {100, milliseconds(200), false, 5, milliseconds(200)},
      {100, milliseconds(0), false, 1, milliseconds(0)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.busy) + " busy tries");
    ScratchDir dir;
    BusyLock fs(tc.busy);
    test_support::FakeClock clock;
    clock.JumpOnWait([] { ADD_FAILURE() << "an endless wait"; });
    int fd = 7;
    Error err = LockDir(&fs, &clock, dir.path(), tc.wait, &fd);
    EXPECT_EQ(!err, tc.locked) << err.message();
    EXPECT_EQ(fs.tries, tc.tries);
    EXPECT_EQ(clock.Elapsed(), tc.waited);
    if (tc.locked) {
      EXPECT_GE(fd, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(err.message(), "lock " + dir.path() + ": held by another process");
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(fs.open, 0) << "descriptor left open";
    }
  }
}

}  // namespace
}  // namespace platform
