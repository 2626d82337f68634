/*
 * Answers each clock call from std::chrono or, for waits, from the context, which already stops at
 * whichever comes first. Default() hands every caller one shared object that is never deleted.
 * FormatUTC uses no clock: it only turns a millisecond count into text.
 */
#include "platform/clock.h"

#include <cstdio>
#include <ctime>

namespace platform {

namespace {

class SystemClock final : public Clock {
 public:
  SteadyClock::time_point Now() override { return SteadyClock::now(); }
  std::chrono::system_clock::time_point WallNow() override {
    return std::chrono::system_clock::now();
  }
  bool WaitUntil(const Context& ctx, SteadyClock::time_point until) override {
    return ctx.WaitUntil(until);
  }
};

}  // namespace

Clock::~Clock() = default;

Clock* Clock::Default() {
  static Clock* const clock = new SystemClock;
  return clock;
}

std::string FormatUTC(std::int64_t ms) {
  // Floor division, so that times before 1970 print their own second.
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // For -1, seconds 0 and rest -1 become -1 and 999, printed as 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) return std::to_string(ms) + "ms";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<int>(rest));
  return buf;
}

}  // namespace platform
