#include "platform/clock.h"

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

}  // namespace platform
