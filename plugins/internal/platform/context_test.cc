/*
 * Exercises contexts against the real steady clock, with no fake time. A wait that must end early
 * is given a limit an hour off, so a lost wakeup shows as a hang, while waits that must run out
 * are given a few milliseconds. The first tests check state, reason and deadline on one thread;
 * later ones add callbacks and race them with cancels from other threads. Each cancelling thread
 * runs its own copy of the action.
 */
#include "platform/context.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

// Far enough away that a passing test never reaches it.
SteadyClock::time_point Later() { return SteadyClock::now() + hours(1); }

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitUntil(SteadyClock::now() + milliseconds(1)));
}

TEST(ContextTest, CancelReachesChildrenAndGrandchildrenNotParents) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  auto [sibling, cancel_sibling] = WithCancel(root);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, hours(1));

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());
  EXPECT_FALSE(Context::Background().Done());

  cancel_root();
  EXPECT_TRUE(sibling.Done());
  // The one-hour timeout of grandchild has not passed, so its reason is the cancel handed down
  // from child, not the deadline.
  for (const Context& c : {root, child, sibling, grandchild}) {
    EXPECT_TRUE(c.Err().Is(ErrorKind::kCanceled));
    EXPECT_EQ(c.Err().message(), "context canceled");
  }
  cancel_sibling();
  cancel_grandchild();
  cancel_root();  // more than once is harmless
}

TEST(ContextTest, DerivedFromEndedParentIsEndedAtOnce) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // Derive copies the parent's ended state and reason and registers no callback, so cancel_child
  // has no link to erase.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(child.WaitUntil(Later()));
  cancel_child();
}

TEST(ContextTest, PassedDeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithDeadline(Context::Background(),
                                    SteadyClock::now() - milliseconds(1));
  // No one has cancelled yet: Done() is true only because the clock is past the deadline. The
  // later cancel() stores the deadline error, as it checks the clock first.
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // cancelling later does not change the reason
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, WaitEndsAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(20));
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.WaitUntil(Later()));  // bounded by the inherited deadline
  EXPECT_TRUE(child.Err().Is(ErrorKind::kDeadlineExceeded));
  EXPECT_TRUE(ctx.Err().Is(ErrorKind::kDeadlineExceeded));
  cancel_child();
  cancel();
}

TEST(ContextTest, DeadlineIsTheEarliestOfTheChain) {
  const SteadyClock::time_point soon = SteadyClock::now() + hours(1);
  auto [parent, cancel_parent] = WithDeadline(Context::Background(), soon);
  auto [later, cancel_later] = WithDeadline(parent, soon + hours(1));
  auto [earlier, cancel_earlier] = WithDeadline(parent, soon - hours(1) / 2);
  auto [plain, cancel_plain] = WithCancel(parent);
  // Asked for two hours, later is held to its parent's one; plain asks for nothing and inherits
  // it.
  EXPECT_EQ(later.Deadline(), soon);
  EXPECT_EQ(earlier.Deadline(), soon - hours(1) / 2);
  EXPECT_EQ(plain.Deadline(), soon);
  cancel_parent();
  cancel_later();
  cancel_earlier();
  cancel_plain();
}

TEST(ContextTest, WaitUntilReturnsFalseWhenTimeRunsOut) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  const SteadyClock::time_point until = SteadyClock::now() + milliseconds(5);
  EXPECT_FALSE(ctx.WaitUntil(until));
  EXPECT_GE(SteadyClock::now(), until);
  EXPECT_FALSE(ctx.Done());
  cancel();
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiters) {
  auto [root, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  // Waiters on child sleep on its own condition variable, so they wake only if root's cancel runs
  // down to it. A thread that starts after the cancel sees the flag and still counts, which makes
  // 4 right in either order.
  for (const Context& c : {root, child, root, child}) {
    waiters.emplace_back([c, &woken] {
      if (c.WaitUntil(Later())) ++woken;  // would hang for an hour
    });
  }
  std::thread canceller(cancel);
  canceller.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
  cancel_child();
}

TEST(ContextTest, CallbacksRunOnceOnCancel) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [ctx, cancel] = WithCancel(parent);
  int own = 0;
  int inherited = 0;
  ctx.AddCallback([&] { ++own; });
  auto [child, cancel_child] = WithCancel(ctx);
  child.AddCallback([&] { ++inherited; });

  cancel();
  // The second call finds the context already cancelled and returns early; cancel_parent() then
  // finds no link to it, because the first call erased it.
  cancel();
  cancel_parent();
  EXPECT_EQ(own, 1);
  EXPECT_EQ(inherited, 1);

  int late = 0;
  ctx.AddCallback([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
  cancel_child();
}

TEST(ContextTest, DeadlineAloneRunsNoCallback) {
  auto [ctx, cancel] = WithDeadline(Context::Background(),
                                    SteadyClock::now() - milliseconds(1));
  int runs = 0;
  // A passed deadline does not set the cancelled flag, so AddCallback stores the function instead
  // of running it, and the removal comes before cancel().
  ctx.RemoveCallback(ctx.AddCallback([&] { ++runs; }));
  EXPECT_EQ(runs, 0);
  cancel();
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int removed = 0;
  int kept = 0;
  const std::uint64_t id = ctx.AddCallback([&] { ++removed; });
  ctx.AddCallback([&] { ++kept; });
  ctx.RemoveCallback(id);
  cancel();
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(kept, 1);
  ctx.RemoveCallback(id);  // after the cancel: harmless
}

// Once RemoveCallback returns the callback is neither running nor going to
// run, even while another thread cancels: a blocked operation relies on
// this to free what its callback touches.
TEST(ContextTest, RemoveCallbackRacingCancel) {
  // One round shows only one order: either the removal wins and seen is 0, or the callback has
  // finished and seen is 1.
  for (int i = 0; i < 200; ++i) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto state = std::make_unique<int>(0);
    const std::uint64_t id = ctx.AddCallback([p = state.get()] { ++*p; });
    std::thread canceller(cancel);
    ctx.RemoveCallback(id);
    const int seen = *state;
    state.reset();  // a later run would touch freed memory
    canceller.join();
    EXPECT_LE(seen, 1);
  }
}

// For ThreadSanitizer: contexts derived, waited on, called back and
// cancelled from many threads while their ancestors are cancelled.
TEST(ContextTest, ConcurrentDeriveAndCancel) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  // Context has no default constructor, so the slots start as the background context. Each thread
  // writes only its own slot, and the slots are read after the joins.
  std::vector<Context> leaves(kThreads, Context::Background());
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, root = root] {
      Context parent = root;
      for (int i = 0; i < kRounds; ++i) {
        auto [child, cancel_child] = WithCancel(parent);
        // Timeouts of 0, 1 and 2 ms mix contexts that end by deadline with ones that end by
        // cancel.
        auto [timed, cancel_timed] = WithTimeout(child, milliseconds(i % 3));
        timed.AddCallback([&] { ++callbacks; });
        const std::uint64_t id = child.AddCallback([&] { ++callbacks; });
        timed.WaitUntil(SteadyClock::now());
        (void)timed.Err();
        if (i % 2 == 0) child.RemoveCallback(id);
        cancel_timed();
        if (i % 5 == 0) {
          cancel_child();
        } else {
          // Grow a short chain, cancelled only from above. (Cancelling holds
          // the lock of every context on the way down.)
          parent = i % 16 == 15 ? root : child;
        }
      }
      leaves[t] = parent;
    });
  }
  std::thread canceller(cancel_root);
  canceller.join();
  for (auto& t : threads) t.join();
  for (const Context& leaf : leaves) {
    EXPECT_TRUE(leaf.Done());
    // A leaf has no deadline, because only child and root become parent, never timed; its reason
    // is therefore the cancel.
    EXPECT_TRUE(leaf.Err().Is(ErrorKind::kCanceled));
  }
  // Each round counts at least the callback on timed, run by a cancel or at once by AddCallback,
  // so 8 x 200 rounds give 1600 or more.
  EXPECT_GT(callbacks, 0);
}

}  // namespace
}  // namespace platform
