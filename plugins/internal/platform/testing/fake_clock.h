#pragma once

// A clock that moves only when the test says so, for every test that
// depends on time: no test sleeps to see a tick or a later timestamp.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/clock.h"
#include "platform/context.h"

namespace platform::test_support {

// Steady time starts at the steady clock's epoch, wall time at `wall`; both
// move together, by Advance. A wait blocks until the test advances time to
// its end or the context ends, so another thread can drive the clock.
//
// After JumpOnWait, a wait moves time to its end at once instead, for a test
// that runs the waiting code on its own thread; a wait with no end (until
// the end of time) then calls `on_endless_wait` and returns true as if its
// context had ended.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point wall = {})
      : wall_start_(wall) {}

  SteadyClock::time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_start_ + std::chrono::duration_cast<
                             std::chrono::system_clock::duration>(
                             now_.time_since_epoch());
  }
  bool WaitUntil(const Context& ctx, SteadyClock::time_point until) override {
    if (jump_) {
      if (ctx.Done()) return true;
      if (until == SteadyClock::time_point::max()) {
        on_endless_wait_();
        return true;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (until > now_) now_ = until;
      return false;
    }
    bool canceled = false;  // guarded by mu_
    // The callback takes mu_ under the context's lock, so the wait below
    // must never ask the context anything while it holds mu_.
    const std::uint64_t id = ctx.AddCallback([&] {
      std::lock_guard<std::mutex> lock(mu_);
      canceled = true;
      cv_.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return canceled || now_ >= until; });
      --waiting_;
    }
    ctx.RemoveCallback(id);
    return ctx.Done();
  }

  // Moves both clocks forward by `d`, ending the waits it reaches.
  void Advance(SteadyClock::duration d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
    cv_.notify_all();
  }
  // Blocks until some thread waits on the clock, or `bound` (real time)
  // has passed; true when one does. A loop that should be parked on the
  // clock shows it is.
  bool WaitForWaiter(std::chrono::steady_clock::duration bound) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return waiting_ > 0; });
  }
  // How far the clock has moved since it was made.
  SteadyClock::duration Elapsed() {
    std::lock_guard<std::mutex> lock(mu_);
    return now_ - SteadyClock::time_point();
  }

  // REQUIRES: called before the clock is first waited on.
  void JumpOnWait(std::function<void()> on_endless_wait) {
    jump_ = true;
    on_endless_wait_ = std::move(on_endless_wait);
  }

 private:
  const std::chrono::system_clock::time_point wall_start_;
  bool jump_ = false;
  std::function<void()> on_endless_wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  SteadyClock::time_point now_;  // guarded by mu_
  int waiting_ = 0;              // guarded by mu_
};

}  // namespace platform::test_support
