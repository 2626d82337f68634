#include "platform/signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace platform {
namespace {

using std::chrono::milliseconds;

// Long enough for any loaded machine; a passing test never waits it out.
constexpr auto kPatience = std::chrono::seconds(30);

bool WaitDone(const Context& ctx) {
  return ctx.WaitUntil(SteadyClock::now() + kPatience);
}

struct sigaction Disposition(int sig) {
  struct sigaction sa;
  sigaction(sig, nullptr, &sa);
  return sa;
}

TEST(SignalWatcherTest, FirstSignalCancelsLaterOnesDoNothing) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    SignalWatcher watcher;
    Context ctx = Context::Background();
    ASSERT_TRUE(watcher.Start(Context::Background(), &ctx).ok());
    EXPECT_FALSE(ctx.Done());

    ASSERT_EQ(kill(getpid(), sig), 0);
    ASSERT_TRUE(WaitDone(ctx));
    EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCanceled));

    // Still handled: had either signal its default action, the test
    // process would end here.
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCanceled));
    watcher.Stop();
  }
}

TEST(SignalWatcherTest, HandlersInstalledWhileWatchingDefaultAfterStop) {
  SignalWatcher watcher;
  Context ctx = Context::Background();
  ASSERT_TRUE(watcher.Start(Context::Background(), &ctx).ok());
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa = Disposition(sig);
    EXPECT_NE(sa.sa_handler, SIG_DFL);
    EXPECT_NE(sa.sa_flags & SA_RESTART, 0);  // no EINTR in other threads
  }

  watcher.Stop();
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kCanceled));  // Stop cancels too
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EQ(Disposition(sig).sa_handler, SIG_DFL);
  }
  watcher.Stop();  // a second Stop is harmless
}

TEST(SignalWatcherDeathTest, SignalAfterStopEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          SignalWatcher watcher;
          Context ctx = Context::Background();
          if (watcher.Start(Context::Background(), &ctx)) std::_Exit(3);
          watcher.Stop();
          raise(sig);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

// Signals keep coming while Stop runs: each one either reaches the watcher
// or, once the default handling is back, ends the process. Stop must
// neither hang nor lose the process to anything but the signal.
TEST(SignalWatcherDeathTest, SignalsDuringStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SignalWatcher watcher;
        Context ctx = Context::Background();
        if (watcher.Start(Context::Background(), &ctx)) std::_Exit(3);
        std::thread sender([] {
          for (int i = 0; i < 10'000'000; ++i) kill(getpid(), SIGTERM);
        });
        if (!WaitDone(ctx)) std::_Exit(4);
        watcher.Stop();
        sender.join();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(SignalWatcherTest, OnlyOneWatcherAtATime) {
  SignalWatcher first;
  SignalWatcher second;
  Context ctx = Context::Background();
  ASSERT_TRUE(first.Start(Context::Background(), &ctx).ok());
  Context other = Context::Background();
  EXPECT_EQ(second.Start(Context::Background(), &other).message(),
            "signal watching already started");
  EXPECT_EQ(first.Start(Context::Background(), &other).message(),
            "signal watching already started");
  first.Stop();
  ASSERT_TRUE(second.Start(Context::Background(), &other).ok());
}

TEST(SignalWatcherTest, CancellingTheParentCancelsTheContext) {
  auto [parent, cancel] = WithCancel(Context::Background());
  SignalWatcher watcher;
  Context ctx = Context::Background();
  ASSERT_TRUE(watcher.Start(parent, &ctx).ok());
  cancel();
  EXPECT_TRUE(ctx.Done());
}

// A new watch works like the first and does not take what the earlier one
// left behind for a new signal.
TEST(SignalWatcherTest, WatchesAgainAfterStop) {
  {
    SignalWatcher watcher;
    Context ctx = Context::Background();
    ASSERT_TRUE(watcher.Start(Context::Background(), &ctx).ok());
    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(WaitDone(ctx));
  }
  SignalWatcher watcher;
  Context ctx = Context::Background();
  ASSERT_TRUE(watcher.Start(Context::Background(), &ctx).ok());
  EXPECT_FALSE(ctx.WaitUntil(SteadyClock::now() + milliseconds(100)));
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(WaitDone(ctx));
}

}  // namespace
}  // namespace platform
