#pragma once

#include <chrono>

#include "platform/context.h"

namespace platform {

// The one source of time of the program: the steady clock that schedules
// and waits, and the wall clock that dates log lines, signatures and the
// delivery window. An interface, so that tests can move time without
// sleeping.
class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock();

  // The system's clocks, waiting on the context itself. Never deleted; safe
  // for concurrent use.
  static Clock* Default();

  virtual SteadyClock::time_point Now() = 0;
  virtual std::chrono::system_clock::time_point WallNow() = 0;
  // Blocks until `ctx` is done or Now() reaches `until`, whichever is first.
  // Returns true when `ctx` is done.
  virtual bool WaitUntil(const Context& ctx, SteadyClock::time_point until) = 0;
};

// `clock`, or the default clock when it is absent: records hold their clock
// as an optional, unowned pointer.
inline Clock& ClockOrDefault(Clock* clock) {
  return clock != nullptr ? *clock : *Clock::Default();
}

}  // namespace platform
