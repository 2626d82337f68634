#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

// A wall-clock time in whole milliseconds or seconds since the Unix epoch,
// rounded down: the units of the times the program exchanges and reports.
inline std::int64_t UnixMS(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch())
      .count();
}
inline std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch())
      .count();
}

// Unix milliseconds as RFC 3339 in UTC with three fraction digits:
// "2026-03-01T14:00:00.250Z", the form every time is shown to an operator in.
std::string FormatUTC(std::int64_t ms);

}  // namespace platform
