#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"
#include "service.h"
#include "testing_exporter.h"

namespace tavesk {
namespace {

using platform::Context;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr std::int64_t kWallMS = 1'700'000'000'000;
constexpr std::int64_t kFromMS = kWallMS - 60'000;
constexpr std::chrono::milliseconds kSettle{2'500};
constexpr std::chrono::seconds kPeriod{10};

// The poll loop on the fake clock, against a recorder with no events: each
// cycle shows as one events query, whose `to` and `from` tell when it ran
// and on which cursor.
class PollLoopTest : public ::testing::Test {
 protected:
  PollLoopTest() : log_(logs_.write_fd(), platform::Clock::Default()) {
    cursor_.FromMS = kFromMS;
    EXPECT_FALSE(stateDir_.Hold(std::chrono::milliseconds(0)));
    EXPECT_FALSE(parked_.Load());
  }
  ~PollLoopTest() override {
    cancel_();
    if (loop_.joinable()) loop_.join();
  }

  // Runs the loop until the test cancels it.
  void Start() {
    std::tie(ctx_, cancel_) = platform::WithCancel(Context::Background());
    loop_ = std::thread([this] {
      EXPECT_FALSE(runPollLoop(ctx_, log_, ex_, Path("cursor.json"), health_,
                               ticker_, kSettle, &cursor_, fs_, stateDir_,
                               figures_, requests_, stuckNote_));
    });
  }
  // The events queries so far, once there are `n`, and the loop waits
  // again on the clock.
  std::vector<std::string> QueriesOnceWaiting(std::size_t n) {
    EXPECT_TRUE(recorder_.WaitForEventQueries(n));
    EXPECT_TRUE(clock_.WaitForWaiter(test_support::kWaitBound));
    return recorder_.EventQueries();
  }
  // Steps the clock a second at a time, as the loop looks for requests.
  void Pass(std::chrono::seconds total) {
    for (std::chrono::seconds s{0}; s < total; ++s) {
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_TRUE(clock_.WaitForWaiter(test_support::kWaitBound));
    }
  }
  std::string Path(const std::string& name) const {
    return dir_.Path("state/" + name);
  }
  static std::string To(std::int64_t ms) { return "to=" + std::to_string(ms); }

  test_support::FakeRecorder recorder_;
  test_support::FakeWebhook webhook_;
  test_support::ScratchDir dir_;
  test_support::PipeCapture logs_;
  platform::Logger log_;
  platform::Client client_;
  platform::FileSystem* fs_ = platform::FileSystem::Default();
  platform::test_support::FakeClock clock_{std::chrono::system_clock::time_point(
      std::chrono::milliseconds(kWallMS))};
  metrics::Metrics figures_{&clock_};
  exporter::Exporter ex_ = MakeExporter();
  DeliveryHealth health_;
  exporter::Cursor cursor_;
  platform::Ticker ticker_{kPeriod, &clock_};
  StateDirLock stateDir_{dir_.Path("state"), fs_, &clock_};
  ParkedFile parked_{Path("parked.jsonl"), log_, figures_, fs_};
  OperatorRequests requests_{dir_.Path("state"), Path("cursor.json"), ex_,
                             &parked_, fs_, &figures_, &log_, kSettle};
  StuckNoteFile stuckNote_{Path("stuck.json"), fs_};
  Context ctx_ = Context::Background();
  std::function<void()> cancel_ = [] {};
  std::thread loop_;

 private:
  exporter::Exporter MakeExporter() {
    exporter::Exporter ex =
        test_support::FakesExporter(recorder_, webhook_, &client_, &clock_);
    ex.Observer = &figures_;
    return ex;
  }
};

// The events query reaches up to now less the settle window, so that an
// event the recorder is still writing is left for a later cycle; a cycle
// runs at once and then on each tick, not on each look for requests.
TEST_F(PollLoopTest, CyclesAtOnceThenEachTickUpToNowLessSettle) {
  Start();
  std::vector<std::string> q = QueriesOnceWaiting(1);
  EXPECT_THAT(q[0], HasSubstr(To(kWallMS - kSettle.count())));

  Pass(kPeriod - std::chrono::seconds(1));
  EXPECT_THAT(recorder_.EventQueries(), SizeIs(1));
  clock_.Advance(std::chrono::seconds(1));
  q = QueriesOnceWaiting(2);
  EXPECT_THAT(q[1], HasSubstr(To(kWallMS + 10'000 - kSettle.count())));

  cancel_();
  loop_.join();
  EXPECT_THAT(recorder_.EventQueries(), SizeIs(2));
}

// A request left between ticks is carried out within a second, and a cycle
// follows at once on the cursor it moved, without waiting for the tick.
TEST_F(PollLoopTest, RequestBetweenTicksIsCarriedOutAndACycleFollows) {
  Start();
  QueriesOnceWaiting(1);

  exporter::Request rewind;
  rewind.ID = "ab12";
  rewind.Command = "rewind";
  rewind.AskedMS = kWallMS;
  rewind.ToMS = kFromMS - 30'000;
  ASSERT_FALSE(exporter::SaveRequest(fs_, dir_.Path("state"), rewind));
  clock_.Advance(std::chrono::seconds(1));

  const std::vector<std::string> q = QueriesOnceWaiting(2);
  EXPECT_THAT(q[1], HasSubstr("from=" + std::to_string(rewind.ToMS)));
  EXPECT_THAT(q[1], HasSubstr(To(kWallMS + 1'000 - kSettle.count())));
  EXPECT_FALSE(exporter::AnyRequest(fs_, dir_.Path("state")));
}

}  // namespace
}  // namespace tavesk
