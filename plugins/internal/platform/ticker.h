#pragma once

#include <atomic>

#include "platform/context.h"

namespace platform {

// The time source a Ticker reads and waits on, an interface so that tests
// can drive the schedule without sleeping.
class TickerClock {
 public:
  TickerClock() = default;
  TickerClock(const TickerClock&) = delete;
  TickerClock& operator=(const TickerClock&) = delete;
  virtual ~TickerClock();

  // The steady clock, waiting on the context itself. Never deleted; safe for
  // concurrent use.
  static TickerClock* Default();

  virtual SteadyClock::time_point Now() = 0;
  // Blocks until `ctx` is done or Now() reaches `until`, whichever is first.
  // Returns true when `ctx` is done.
  virtual bool WaitUntil(const Context& ctx, SteadyClock::time_point until) = 0;
};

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
  explicit Ticker(SteadyClock::duration period,
                  TickerClock* clock = TickerClock::Default());

  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Blocks until a tick is due, and takes it (true), or `ctx` is done
  // (false). When both are ready, either may be taken.
  bool WaitTickOrDone(const Context& ctx);

  // No tick is delivered after Stop returns: a later wait ends only when its
  // context is done. A receiver already waiting sees the stop by its next
  // due time at the latest.
  void Stop();

 private:
  TickerClock* const clock_;
  const SteadyClock::duration period_;
  SteadyClock::time_point next_due_;  // owned by the receiver
  std::atomic<bool> stopped_{false};
};

}  // namespace platform
