#include "platform/ticker.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/fake_clock.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class TickerTest : public ::testing::Test {
 protected:
  // The test runs the ticker on its own thread: a wait moves time to its
  // end, and a wait with no end (a stopped ticker) would block until
  // shutdown, so it cancels the test's context instead.
  TickerTest() : ctx_(Context::Background()) {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    clock_.JumpOnWait([this] { cancel_(); });
  }

  Context ctx_;
  std::function<void()> cancel_;
  test_support::FakeClock clock_;
};

TEST_F(TickerTest, TicksEveryPeriodFromCreation) {
  clock_.Advance(seconds(100));
  Ticker ticker(seconds(5), &clock_);
  for (int k = 1; k <= 3; ++k) {
    ASSERT_TRUE(ticker.WaitTickOrDone(ctx_));
    EXPECT_EQ(clock_.Elapsed(), seconds(100 + 5 * k));
  }
}

TEST_F(TickerTest, PeriodBeyondTheClockRangeNeverTicks) {
  // Centuries of period must mean "never", not overflow into "at once".
  clock_.Advance(seconds(100));
  Ticker ticker(SteadyClock::duration::max(), &clock_);
  EXPECT_FALSE(ticker.WaitTickOrDone(ctx_));
}

TEST_F(TickerTest, BusyReceiverGetsOneTickAtOnceThenTheSchedule) {
  Ticker ticker(seconds(5), &clock_);
  ASSERT_TRUE(ticker.WaitTickOrDone(ctx_));  // at 5 s
  clock_.Advance(seconds(12));  // busy past the ticks at 10 s and 15 s

  ASSERT_TRUE(ticker.WaitTickOrDone(ctx_));
  EXPECT_EQ(clock_.Elapsed(), seconds(17));  // one held tick, at once
  ASSERT_TRUE(ticker.WaitTickOrDone(ctx_));
  EXPECT_EQ(clock_.Elapsed(), seconds(20));  // no catch-up: back on schedule
}

TEST_F(TickerTest, BusyUntilExactlyADueTime) {
  Ticker ticker(seconds(5), &clock_);
  clock_.Advance(seconds(10));  // the ticks at 5 s and 10 s are both due

  ASSERT_TRUE(ticker.WaitTickOrDone(ctx_));
  EXPECT_EQ(clock_.Elapsed(), seconds(10));
  ASSERT_TRUE(ticker.WaitTickOrDone(ctx_));
  EXPECT_EQ(clock_.Elapsed(), seconds(15));
}

TEST_F(TickerTest, StopDropsHeldAndLaterTicks) {
  Ticker ticker(seconds(5), &clock_);
  clock_.Advance(seconds(7));  // one tick held
  ticker.Stop();
  EXPECT_FALSE(ticker.WaitTickOrDone(ctx_));
  EXPECT_TRUE(ctx_.Done());  // the wait lasted until the context ended
  EXPECT_EQ(clock_.Elapsed(), seconds(7));
}

TEST_F(TickerTest, DoneContextEndsTheWaitEvenWithATickDue) {
  Ticker ticker(seconds(5), &clock_);
  clock_.Advance(seconds(5));
  cancel_();
  EXPECT_FALSE(ticker.WaitTickOrDone(ctx_));
}

// A receiver that looks at other work every second between ticks of 5 s.
TEST_F(TickerTest, WaitUntilEndsAtWhicheverComesFirst) {
  Ticker ticker(seconds(5), &clock_);
  using Woke = Ticker::Woke;
  const struct {
    SteadyClock::duration until;  // from the start
    Woke want;
    SteadyClock::duration at;
  } steps[] = {
      {seconds(1), Woke::kUntil, seconds(1)},
      {seconds(4), Woke::kUntil, seconds(4)},
      {seconds(6), Woke::kTick, seconds(5)},  // the tick comes first
      {seconds(5), Woke::kUntil, seconds(5)},  // already past: at once
      {seconds(12), Woke::kTick, seconds(10)},
  };
  const SteadyClock::time_point start = clock_.Now();
  for (const auto& step : steps) {
    EXPECT_EQ(ticker.WaitTickUntil(ctx_, start + step.until), step.want);
    EXPECT_EQ(clock_.Now() - start, step.at);
  }
  cancel_();
  EXPECT_EQ(ticker.WaitTickUntil(ctx_, start + seconds(11)), Woke::kDone);
}

TEST(TickerSteadyClockTest, FirstTickNotBeforeOnePeriod) {
  const SteadyClock::time_point start = SteadyClock::now();
  Ticker ticker(milliseconds(20), Clock::Default());
  ASSERT_TRUE(ticker.WaitTickOrDone(Context::Background()));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(20));
  ASSERT_TRUE(ticker.WaitTickOrDone(Context::Background()));
  EXPECT_GE(SteadyClock::now() - start, milliseconds(40));
}

TEST(TickerSteadyClockTest, CancelWakesAWaitAtOnce) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running");
    Ticker ticker(std::chrono::hours(1), Clock::Default());
    if (stopped) ticker.Stop();
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread canceller(cancel);
    EXPECT_FALSE(ticker.WaitTickOrDone(ctx));  // would hang for an hour
    canceller.join();
  }
}

TEST(TickerSteadyClockTest, NoTickOnceStopFromAnotherThreadReturned) {
  Ticker ticker(milliseconds(1), Clock::Default());
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(100));
  std::atomic<bool> stop_returned{false};
  std::thread stopper([&] {
    ticker.Stop();
    stop_returned = true;
  });
  for (;;) {
    const bool stopped_before = stop_returned;
    if (!ticker.WaitTickOrDone(ctx)) break;
    EXPECT_FALSE(stopped_before);
  }
  stopper.join();
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadlineExceeded));
  cancel();
}

}  // namespace
}  // namespace platform
