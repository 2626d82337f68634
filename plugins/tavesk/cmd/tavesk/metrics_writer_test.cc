#include "metrics_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fs_wrapper.h"
#include "testing_fakes.h"

namespace tavesk {
namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

// The real file system, which refuses renames while told to and counts the
// renames that went through, so a test can wait for a write.
class SwitchableFileSystem final : public platform::test_support::FileSystemWrapper {
 public:
  SwitchableFileSystem() : FileSystemWrapper(platform::FileSystem::Default()) {}

  void SetFull(bool full) {
    std::lock_guard<std::mutex> lock(mu_);
    full_ = full;
  }
  platform::Error Rename(std::string_view from, std::string_view to) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (full_) return platform::Error::FromErrno("rename", from, ENOSPC);
    }
    platform::Error err = FileSystemWrapper::Rename(from, to);
    std::lock_guard<std::mutex> lock(mu_);
    ++renames_;
    cv_.notify_all();
    return err;
  }
  int Renames() {
    std::lock_guard<std::mutex> lock(mu_);
    return renames_;
  }
  bool WaitForRenames(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, test_support::kWaitBound, [&] { return renames_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;  // guarded by mu_
  int renames_ = 0;    // guarded by mu_
};

class MetricsWriterTest : public ::testing::Test {
 protected:
  MetricsWriterTest() : log_(logs_.write_fd(), platform::Clock::Default()) {}

  test_support::ScratchDir dir_;
  std::string path_ = dir_.Path("cam-1.prom");
  platform::test_support::FakeClock clock_;
  metrics::Metrics metrics_{&clock_};
  test_support::PipeCapture logs_;
  platform::Logger log_;
  SwitchableFileSystem fs_;
  MetricsWriter writer_{path_, "cam-1", metrics_, log_, &fs_, &clock_};
};

TEST_F(MetricsWriterTest, WritesTheFiguresAsTheyAreNow) {
  metrics_.PollCycleDone(true);
  writer_.Write();
  EXPECT_THAT(test_support::ReadFile(path_),
              HasSubstr("\ntavesk_poll_cycles_total{camera=\"cam-1\"} 1\n"));
  metrics_.PollCycleDone(true);
  writer_.Write();
  EXPECT_THAT(test_support::ReadFile(path_),
              HasSubstr("\ntavesk_poll_cycles_total{camera=\"cam-1\"} 2\n"));
  // Readable by the collector, which runs as another user.
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(test_support::ListDir(dir_.path()), ::testing::ElementsAre("cam-1.prom"));
  EXPECT_THAT(logs_.Records(), ::testing::IsEmpty());
}

TEST_F(MetricsWriterTest, FailuresAreLoggedAtMostOnceAMinuteWhileTheyLast) {
  fs_.SetFull(true);
  writer_.Write();  // logged: the first failure
  clock_.Advance(kMetricsInterval);
  writer_.Write();  // quiet
  clock_.Advance(kMetricsWarnInterval - kMetricsInterval -
                 std::chrono::nanoseconds(1));
  writer_.Write();  // quiet: just under a minute since the record
  clock_.Advance(std::chrono::nanoseconds(1));
  writer_.Write();  // logged: a minute has passed
  fs_.SetFull(false);
  writer_.Write();  // recovered
  fs_.SetFull(true);
  writer_.Write();  // logged: a new run of failures

  std::vector<test_support::LogRecord> records = logs_.Records();
  ASSERT_THAT(records, SizeIs(3));
  for (const test_support::LogRecord& r : records) {
    EXPECT_EQ(r.level, "WARN");
    EXPECT_EQ(r.msg, "metrics");
    EXPECT_THAT(r.err, HasSubstr("rename " + dir_.Path(".cam-1.prom.")));
    EXPECT_THAT(r.err, HasSubstr("no space left on device"));
  }
}

// Between ticks the loop is parked on its ticker, having written exactly
// once per tick.
TEST_F(MetricsWriterTest, RunWritesAtOnceThenOnEveryTickUntilDone) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::future<void> loop =
      std::async(std::launch::async, [&, ctx = ctx] { writer_.Run(ctx); });
  for (int writes = 1; writes <= 3; ++writes) {
    ASSERT_TRUE(fs_.WaitForRenames(writes));
    ASSERT_TRUE(clock_.WaitForWaiter(test_support::kWaitBound))
        << "the loop does not wait for its ticker";
    EXPECT_EQ(fs_.Renames(), writes);
    clock_.Advance(kMetricsInterval);
  }
  cancel();
  ASSERT_EQ(loop.wait_for(test_support::kWaitBound), std::future_status::ready);
  EXPECT_THAT(test_support::ReadFile(path_), HasSubstr("tavesk_metrics_timestamp_seconds"));
}

// A clean stop with nothing parked removes the file, also when it is
// already gone; a file that cannot be removed is a Warn record.
TEST_F(MetricsWriterTest, FinishWithNothingParkedTakesTheFileAway) {
  writer_.Write();
  ASSERT_TRUE(std::filesystem::exists(path_));
  writer_.Finish();
  EXPECT_FALSE(std::filesystem::exists(path_));
  writer_.Finish();
  EXPECT_THAT(logs_.Records(), ::testing::IsEmpty());

  // A directory in its place cannot be removed as a file.
  std::filesystem::create_directory(path_);
  writer_.Finish();
  std::vector<test_support::LogRecord> records = logs_.Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].msg, "metrics");
  EXPECT_THAT(records[0].err, HasSubstr(path_));
}

// A clean stop with events parked leaves the stopped camera's file in place
// of the running one's, written as every other; a failed write is a Warn
// record.
TEST_F(MetricsWriterTest, FinishWithEventsParkedLeavesTheStoppedFile) {
  metrics_.ParkedNow(2);
  writer_.Write();
  writer_.Finish();
  const std::string text = test_support::ReadFile(path_);
  EXPECT_THAT(text, HasSubstr("\ntavesk_events_parked{camera=\"cam-1\"} 2\n"));
  EXPECT_THAT(text, HasSubstr("\ntavesk_stopped_timestamp_seconds{camera=\"cam-1\"} "));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("tavesk_metrics_timestamp_seconds")));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(test_support::ListDir(dir_.path()), ::testing::ElementsAre("cam-1.prom"));
  EXPECT_THAT(logs_.Records(), ::testing::IsEmpty());

  fs_.SetFull(true);
  writer_.Finish();
  std::vector<test_support::LogRecord> records = logs_.Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].msg, "metrics");
  EXPECT_THAT(records[0].err, HasSubstr("no space left on device"));
}

}  // namespace
}  // namespace tavesk
