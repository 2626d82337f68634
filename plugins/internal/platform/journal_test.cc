/*
 * Checks the journal test against real descriptors in a scratch directory, then the priority
 * prefixes a Logger puts before its lines. The logger test runs the same two records through a
 * pipe twice, without and with priorities, and derives the second output from the first.
 */
#include "platform/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "platform/error.h"
#include "platform/log.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using test_support::ScratchDir;

std::string DevIno(int fd) {
  struct stat st;
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(IsJournalStreamTest, OnlyTheDescriptorNamedByDeviceAndInode) {
  ScratchDir dir;
  const std::string path = dir.Path("stream");
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The directory's own inode differs from that of the file inside it.
  const int other = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  const std::string mine = DevIno(fd);

  EXPECT_TRUE(IsJournalStream(fd, mine));
  // The variable was inherited, but this stream goes elsewhere.
  EXPECT_FALSE(IsJournalStream(other, mine));
  struct {
    const char* name;
    std::string value;
  } const bad[] = {
      {"unset", ""},
      {"no colon", "12345"},
      {"no inode", mine.substr(0, mine.find(':') + 1)},
      {"no device", mine.substr(mine.find(':'))},
      {"trailing text", mine + " "},
      {"sign", "+" + mine},
      {"hex", "0x1:0x2"},
      {"another inode", mine + "0"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(IsJournalStream(fd, c.value)) << c.value;
  }
  // fstat fails on this descriptor, which must give false even though the text is well formed.
  EXPECT_FALSE(IsJournalStream(-1, mine));
  ::close(other);
  ::close(fd);
}

// Returns at end of file, so every write end of the pipe must be closed before the call or read
// would block.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The same records through a plain logger and through one that writes to
// the journal: the journal's lines are the plain lines, each after its
// priority, and the plain lines carry no prefix.
TEST(LoggerTest, JournalPrioritiesPrefixEachLineAndNothingElse) {
  std::string out[2];
  for (int journal = 0; journal < 2; ++journal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
      // A new clock for each pass: the final comparison needs the same time in both outputs.
      test_support::FakeClock clock;
      Logger log(fds[1], &clock);
      if (journal) log.UseJournalPriorities();
      log.Warn("poll", Error::Msg("post webhook: HTTP 503"));
      log.Error("config", Error::Msg("CAMERA_ID is required"));
    }
    ::close(fds[1]);
    out[journal] = ReadAll(fds[0]);
    ::close(fds[0]);
  }
  const std::string& plain = out[0];
  // Without a newline find gives npos, and npos + 1 wraps to 0, which the assertion below catches.
  const std::size_t split = plain.find('\n') + 1;
  ASSERT_NE(split, 0u);
  EXPECT_EQ(plain.rfind("time=", 0), 0u) << plain;
  EXPECT_NE(plain.find("level=WARN msg=poll"), std::string::npos) << plain;
  // In syslog's numbering 4 is a warning and 3 an error.
  EXPECT_EQ(out[1], "<4>" + plain.substr(0, split) + "<3>" + plain.substr(split));
}

}  // namespace
}  // namespace platform
