/*
 * Checks the logger by reading back, byte for byte, what it puts into a real pipe, with a fake
 * clock and a forced TZ making the time field predictable. WarnLine serves the single-record
 * tables for quoting and time; the later logger tests build their own Pipe and Logger to see
 * several records or several threads. Pipe::Drain needs every write end closed before it can
 * finish. The last test checks IsPrint, on which the quoting rules rest.
 */
#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/error.h"
#include "platform/testing/fake_clock.h"
#include "platform/unicode_tables.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2024-03-05T07:08:09.123Z
system_clock::time_point FixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9} +
         milliseconds{123};
}

// Sets TZ for one test and puts the previous value back afterwards.
class ScopedTZ final {
 public:
  // The old value is copied because setenv may invalidate the pointer from getenv. tzset is needed
  // since localtime_r need not look at TZ again by itself.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    // No saved value means TZ was unset, which differs from being set to an empty string, so the
    // variable is removed.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

// A pipe whose write end a Logger writes to; Drain closes it and returns all
// that was written. Holds at most the pipe's buffer unless drained
// concurrently.
class Pipe final {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    CloseWriteEnd();
    ::close(fds_[0]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int write_fd() const { return fds_[1]; }

  // The write end goes first: read reports end of file only when no write end is left, and would
  // otherwise block once the pipe is empty.
  std::string Drain() {
    CloseWriteEnd();
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds_[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // Setting -1 makes a repeat call harmless, as when the destructor runs after Drain; a second
  // close could hit a descriptor reused elsewhere.
  void CloseWriteEnd() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

// The line a logger writes for Warn(msg, <error with text `err`>) when its
// clock reads `time`.
std::string WarnLine(system_clock::time_point time, std::string_view msg,
                     std::string_view err) {
  test_support::FakeClock clock(time);
  Pipe pipe;
  {
    Logger log(pipe.write_fd(), &clock);
    // Nothing reads while Warn runs, so the line must fit the pipe's buffer or the write would
    // block.
    log.Warn(msg, Error::Msg(std::string(err)));
  }
  return pipe.Drain();
}

struct QuotingCase {
  const char* name;
  std::string text;
  std::string want;
};

TEST(LoggerTest, QuotesAndEscapesOnlyWhatNeedsIt) {
  // The DEL and backslash pairs show that some characters are bare alone but escaped once
  // something else forces quotes. U+200B is quoted because it does not print.
  const QuotingCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "poll", "poll"},
      {"punctuation", "a:b/c,d", "a:b/c,d"},
      {"space", "save cursor", R"("save cursor")"},
      {"equals", "a=b", R"("a=b")"},
      {"double quote", "say\"hi\"", R"("say\"hi\"")"},
      {"backslash alone", R"(C:\dir)", R"(C:\dir)"},
      {"backslash when quoted", R"(a b\c)", R"("a b\\c")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"named control escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other control bytes",
       std::string("a\x01\x1b", 3) + std::string(1, '\0'),
       R"("a\x01\x1b\x00")"},
      {"DEL alone", "a\x7f", "a\x7f"},
      {"DEL when quoted", "a b\x7f", R"("a b\x7f")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated sequence", "x\xc3", R"("x\xc3")"},
      {"overlong encoding", "\xc0\xaf", R"("\xc0\xaf")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"non-ASCII letters", "Z\u00fcrich-\u65e5\u672c",
       "Z\u00fcrich-\u65e5\u672c"},
      {"printable astral", "\U0001F600", "\U0001F600"},
      {"genuine U+FFFD", "\uFFFD", "\uFFFD"},
      {"no-break space", "a\u00a0b", R"("a\u00a0b")"},
      {"line separator", "a\u2028b", R"("a\u2028b")"},
      {"ideographic space", "\u3000", R"("\u3000")"},
      {"zero-width space", "a\u200bb", R"("a\u200bb")"},
      {"letters kept when quoted", "\u00fc \u00fc", "\"\u00fc \u00fc\""},
      {"unprintable astral", "\U000E0001", R"("\U000e0001")"},
  };
  ScopedTZ tz("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same rules for the message and the error text.
    EXPECT_EQ(WarnLine(FixedTime(), "m", c.text),
              "time=2024-03-05T07:08:09.123Z level=WARN msg=m err=" + c.want +
                  "\n");
    EXPECT_EQ(WarnLine(FixedTime(), c.text, "e"),
              "time=2024-03-05T07:08:09.123Z level=WARN msg=" + c.want +
                  " err=e\n");
  }
}

struct TimeCase {
  const char* tz;
  system_clock::time_point time;
  const char* want;
};

TEST(LoggerTest, WritesLocalTimeInRFC3339WithTruncatedMilliseconds) {
  using std::chrono::microseconds;
  const auto base = FixedTime() - milliseconds{123};  // 07:08:09 UTC
  // POSIX TZ offsets count westwards, so XXX-05:30 lies east of UTC and 07:08:09 becomes
  // 12:38:09+05:30. 999900 microseconds must stay .999 and not round into the next second. Adding
  // 16 h 21 min gives 23:29:09 UTC, which is 04:59:09 on the next local day.
  const TimeCase cases[] = {
      {"UTC", FixedTime(), "2024-03-05T07:08:09.123Z"},
      {"XXX-05:30", FixedTime(), "2024-03-05T12:38:09.123+05:30"},
      {"YYY+03", FixedTime(), "2024-03-05T04:08:09.123-03:00"},
      {"UTC", base + microseconds{999900}, "2024-03-05T07:08:09.999Z"},
      {"UTC", base + microseconds{999}, "2024-03-05T07:08:09.000Z"},
      {"XXX-05:30", base + std::chrono::hours{16} + std::chrono::minutes{21},
       "2024-03-06T04:59:09.000+05:30"},
      {"UTC", system_clock::time_point{} - microseconds{1},
       "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.want);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(WarnLine(c.time, "m", "e"),
              std::string("time=") + c.want + " level=WARN msg=m err=e\n");
  }
}

// All three records go through one logger, so this also checks that the level follows the method
// called and that each line ends before the next.
TEST(LoggerTest, WritesTheProgramsRecords) {
  ScopedTZ tz("XXX-02");
  Pipe pipe;
  test_support::FakeClock clock(FixedTime());
  Logger log(pipe.write_fd(), &clock);
  log.Warn("save cursor",
           Error::Msg("write /var/state/cursor.json: no space left on device"));
  log.Error("config", Error::Msg("CAMERA_ID is required"));
  log.Warn("poll", Error::Wrap("fetch events", Error::Msg("HTTP 503")));
  EXPECT_EQ(pipe.Drain(),
            "time=2024-03-05T09:08:09.123+02:00 level=WARN msg=\"save cursor\" "
            "err=\"write /var/state/cursor.json: no space left on device\"\n"
            "time=2024-03-05T09:08:09.123+02:00 level=ERROR msg=config "
            "err=\"CAMERA_ID is required\"\n"
            "time=2024-03-05T09:08:09.123+02:00 level=WARN msg=poll "
            "err=\"fetch events: HTTP 503\"\n");
}

TEST(LoggerTest, LinesOfConcurrentThreadsNeverInterleave) {
  // Lines far beyond the pipe's atomic-write size, written while a reader
  // drains the pipe, so the kernel splits each write into many pieces.
  constexpr int kThreads = 2;
  constexpr int kLinesPerThread = 50;
  constexpr std::size_t kValueSize = 100000;

  Pipe pipe;
  // Drain closes the pipe's write end first; the logger gets a duplicate.
  const int fd = ::dup(pipe.write_fd());
  ASSERT_GE(fd, 0);
  std::string output;
  // Reading has to start before the writers: with about 10 MB to come, the pipe would fill and
  // block them, and their join would never return.
  std::thread reader([&] { output = pipe.Drain(); });

  // Each line is unique: "<n> <value>", the value one letter per thread.
  auto text = [](int i, const std::string& value) {
    return std::to_string(i) + value;
  };
  ScopedTZ tz("UTC");
  // Counts per line instead of a sequence, since the order in which the threads' lines arrive is
  // not fixed.
  std::map<std::string, int> want;
  {
    test_support::FakeClock clock(FixedTime());
    Logger log(fd, &clock);
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      const std::string value(kValueSize, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesPerThread; ++i) {
        ++want["time=2024-03-05T07:08:09.123Z level=WARN msg=w err=" +
               text(i, value) + "\n"];
      }
      // `value` is captured by copy because it ends with this loop pass while the thread runs on;
      // log and text outlive the threads through the join.
      writers.emplace_back([&log, &text, value] {
        for (int i = 0; i < kLinesPerThread; ++i) {
          log.Warn("w", Error::Msg(text(i, value)));
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(fd);
  // The reader can finish only now that the duplicate is closed too. After the join, output may be
  // read without a lock.
  reader.join();

  std::map<std::string, int> got;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t end = output.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "output ends without a line feed";
    ++got[output.substr(start, end + 1 - start)];
    start = end + 1;
  }
  EXPECT_EQ(got.size(), want.size());
  // Compared inside EXPECT_TRUE so that a failure does not print both maps, megabytes of text.
  EXPECT_TRUE(got == want) << "a line was split, mixed or lost";
}

TEST(IsPrintTest, FollowsTheGeneralCategories) {
  // Some pairs mark the edge of a range: U+E01EF prints, U+E01F0 does not. The plain space prints
  // while U+00A0 and U+3000 do not.
  const std::pair<char32_t, bool> cases[] = {
      {U' ', true},     {U'~', true},      {0x7F, false},   {0x1F, false},
      {0x85, false},    {0xA0, false},     {0xA1, true},    {0xAD, false},
      {0x0378, false},  {0x0300, true},    {0x2028, false}, {0x2029, false},
      {0x3000, false},  {0x200B, false},   {0xFFFD, true},  {0xE000, false},
      {0x1F600, true},  {0xE0001, false},  {0xE0100, true}, {0xE01EF, true},
      {0xE01F0, false}, {0x10FFFF, false},
  };
  for (const auto& [r, want] : cases) {
    EXPECT_EQ(IsPrint(r), want) << std::hex << static_cast<unsigned>(r);
  }
}

}  // namespace
}  // namespace platform
