#pragma once

#include <atomic>

#include "platform/clock.h"
#include "platform/context.h"

namespace platform {

// Ticks on a fixed schedule: one period after creation, then every period.
// At most one due tick is held for a receiver that is busy; ticks that fall
// due meanwhile are dropped, so a slow receiver gets one tick at once and
// then the schedule resumes, with no burst of catch-up ticks.
//
// No thread and no timer: the due ticks are worked out from the clock when
// the receiver asks, so an idle ticker costs nothing.
//
// WaitTickOrDone is for one receiver at a time; Stop may be called from any
// thread.
class Ticker final {
 public:
  // REQUIRES: period > 0. `clock` must outlive the ticker.
  Ticker(SteadyClock::duration period, Clock* clock);

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until a tick is due, and takes it (true), or `ctx` is done
  // (false). When both are ready, either may be taken.
  bool WaitTickOrDone(const Context& ctx);

  // How a wait with an end of its own ended.
  enum class Woke { kTick, kDone, kUntil };
  // As WaitTickOrDone, but also returns kUntil at `until` when neither a
  // tick nor the end of `ctx` came first: a receiver that has other work
  // to look at between ticks.
  Woke WaitTickUntil(const Context& ctx, SteadyClock::time_point until);

  // No tick is delivered after Stop returns: a later wait ends only when its
  // context is done. A receiver already waiting sees the stop by its next
  // due time at the latest.
  void Stop();

 private:
  Clock* const clock_;
  const SteadyClock::duration period_;
  SteadyClock::time_point next_due_;  // owned by the receiver
  std::atomic<bool> stopped_{false};
};

}  // namespace platform
