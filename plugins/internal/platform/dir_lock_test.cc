#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fs_wrapper.h"
#include "platform/testing/other_user.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using test_support::ScratchDir;

Error Lock(const std::string& path, std::uint32_t mode, int* fd,
           milliseconds wait = milliseconds(0)) {
  return LockFile(FileSystem::Default(), Clock::Default(), path, mode, wait, fd);
}

// The file gets exactly the mode asked for whatever the umask, since the
// mode is what keeps other users from holding it; one holder at a time
// (flock locks belong to an open file description, so two descriptors of
// one process stand for two processes); and it stays after the lock ends.
TEST(LockFileTest, CreatedWithItsModeOneHolderAtATimeAndKept) {
  for (const std::uint32_t mode : {0600u, 0640u}) {
    SCOPED_TRACE(mode);
    ScratchDir dir;
    const std::string path = dir.Path("camera-ab.lock");
    const mode_t old = ::umask(077);
    int first = -1;
    Error err = Lock(path, mode, &first);
    ::umask(old);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(fcntl(first, F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);

    int second = 7;
    err = Lock(path, mode, &second, milliseconds(120));
    EXPECT_EQ(err.message(), "lock " + path + ": held by another process");
    EXPECT_TRUE(err.Is(ErrorKind::kLocked));
    EXPECT_EQ(second, -1);

    // Closing the holder's descriptor (as the end of its process does)
    // frees it.
    ASSERT_EQ(::close(first), 0);
    ASSERT_FALSE(Lock(path, mode, &second));
    ::close(second);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"camera-ab.lock"});
  }
}

// What another user might put under a lock's name before the service
// starts: each is refused at once with a clear error, never followed and
// never waited on (a FIFO would block a plain open for ever).
TEST(LockFileTest, OnlyARegularFileIsLocked) {
  ScratchDir dir;
  test_support::WriteFile(dir.Path("target"), "");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dir.Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0666), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0755), 0);
  struct Case {
    std::string name;
    std::string message;  // the start of the error
  } const cases[] = {
      {"link", "open " + dir.Path("link") + ": "},
      {"dangling", "open " + dir.Path("dangling") + ": "},
      {"fifo", "open " + dir.Path("fifo") + ": not a regular file"},
      {"dir", "open " + dir.Path("dir") + ": "},
      {"no/x.lock", "open " + dir.Path("no/x.lock") + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = 7;
    Error err = Lock(dir.Path(c.name), 0600, &fd);
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    EXPECT_FALSE(err.Is(ErrorKind::kLocked));
    EXPECT_EQ(fd, -1);
  }
  // Nothing was made through the dangling link.
  EXPECT_NE(::access(dir.Path("nowhere").c_str(), F_OK), 0);
}

// Another local user tries to hold the lock, as `flock -x` on the file
// would, to stop the service or keep it from starting: the file's mode
// shuts out everyone but its owner and, with 0640, the file's group.
TEST(LockFileTest, AnotherUserCannotHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ScratchDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir.Path("camera-ab.lock");
  struct Case {
    std::uint32_t mode;
    std::vector<gid_t> groups;  // the other user's
    int want;                   // 0: it held the lock; 1: open refused
  } const cases[] = {
      {0600, {}, 1},
      {0640, {}, 1},
      {0640, {4242}, 0},  // a member of the file's group: another instance
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ::unlink(path.c_str());
    int fd = -1;
    ASSERT_FALSE(Lock(path, c.mode, &fd));
    ASSERT_EQ(::fchown(fd, 0, 4242), 0);
    ASSERT_EQ(::close(fd), 0);
    const int got = test_support::AsOtherUser(
        [&] {
          int held = -1;
          Error err = Lock(path, c.mode, &held);
          if (!err) return 0;
          return err.message().rfind("open " + path + ": ", 0) == 0 ? 1 : 2;
        },
        c.groups);
    EXPECT_EQ(got, c.want);
    // Nor can it open the file by other means to queue for the lock.
    if (c.want == 1) {
      EXPECT_EQ(test_support::AsOtherUser([&] {
                  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK) < 0 ? 1 : 0;
                }),
                1);
    }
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
// tries; counts the tries and the descriptors closed.
class BusyLock final : public test_support::FileSystemWrapper {
 public:
  explicit BusyLock(int busy)
      : FileSystemWrapper(FileSystem::Default()), busy_(busy) {}
  Error TryLock(int fd, std::string_view path, bool* locked) override {
    if (++tries <= busy_) {
      *locked = false;
      return Error();
    }
    return target()->TryLock(fd, path, locked);
  }
  Error Close(int fd, std::string_view path) override {
    ++closed;
    return target()->Close(fd, path);
  }
  int tries = 0;
  int closed = 0;

 private:
  const int busy_;
};

// A held lock is tried again every 50 ms on the clock until the wait runs
// out; a try on the deadline is the last.
TEST(LockFileTest, WaitsOnTheClockForAHeldLock) {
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
    const std::string path = dir.Path("x.lock");
    BusyLock fs(tc.busy);
    test_support::FakeClock clock;
    clock.JumpOnWait([] { ADD_FAILURE() << "an endless wait"; });
    int fd = 7;
    Error err = LockFile(&fs, &clock, path, 0600, tc.wait, &fd);
    EXPECT_EQ(!err, tc.locked) << err.message();
    EXPECT_EQ(fs.tries, tc.tries);
    EXPECT_EQ(clock.Elapsed(), tc.waited);
    if (tc.locked) {
      EXPECT_GE(fd, 0);
      EXPECT_EQ(fs.closed, 0);
      ::close(fd);
    } else {
      EXPECT_EQ(err.message(), "lock " + path + ": held by another process");
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(fs.closed, 1) << "descriptor left open";
    }
  }
}

}  // namespace
}  // namespace platform
