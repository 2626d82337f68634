#include "metrics_writer.h"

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
  MetricsWriterTest() : log_(logs_.write_fd()) {}

  test_support::ScratchDir dir_;
  std::string path_ = dir_.Path("cam-1.prom");
  serviceMetrics metrics_{0};
  test_support::PipeCapture logs_;
  platform::Logger log_;
  SwitchableFileSystem fs_;
  platform::test_support::FakeClock clock_;
  metricsWriter writer_{path_, "cam-1", metrics_, log_, fs_, &clock_};
};

TEST_F(MetricsWriterTest, WritesTheFiguresAsTheyAreNow) {
  metrics_.pollCycles = 7;
  writer_.Write();
  EXPECT_THAT(test_support::ReadFile(path_),
              HasSubstr("\ntavesk_poll_cycles_total{camera=\"cam-1\"} 7\n"));
  metrics_.pollCycles = 8;
  writer_.Write();
  EXPECT_THAT(test_support::ReadFile(path_),
              HasSubstr("\ntavesk_poll_cycles_total{camera=\"cam-1\"} 8\n"));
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

TEST_F(MetricsWriterTest, RunWritesAtOnceThenOnEveryTickUntilDone) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  std::future<void> loop =
      std::async(std::launch::async, [&, ctx = ctx] { writer_.Run(ctx); });
  ASSERT_TRUE(fs_.WaitForRenames(1));
  clock_.Advance(kMetricsInterval);
  ASSERT_TRUE(fs_.WaitForRenames(2));
  clock_.Advance(kMetricsInterval);
  ASSERT_TRUE(fs_.WaitForRenames(3));
  cancel();
  ASSERT_EQ(loop.wait_for(test_support::kWaitBound), std::future_status::ready);
  EXPECT_THAT(test_support::ReadFile(path_), HasSubstr("tavesk_metrics_timestamp_seconds"));
}

// A clean stop removes the file, also when it is already gone; a file that
// cannot be removed is a Warn record.
TEST_F(MetricsWriterTest, RemoveTakesTheFileAway) {
  writer_.Write();
  ASSERT_TRUE(std::filesystem::exists(path_));
  writer_.Remove();
  EXPECT_FALSE(std::filesystem::exists(path_));
  writer_.Remove();
  EXPECT_THAT(logs_.Records(), ::testing::IsEmpty());

  // A directory in its place cannot be removed as a file.
  std::filesystem::create_directory(path_);
  writer_.Remove();
  std::vector<test_support::LogRecord> records = logs_.Records();
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].msg, "metrics");
  EXPECT_THAT(records[0].err, HasSubstr(path_));
}

}  // namespace
}  // namespace tavesk
