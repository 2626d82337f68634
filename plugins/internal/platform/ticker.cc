#include "platform/ticker.h"

#include <algorithm>
#include <cassert>

namespace platform {

namespace {

// t + d, held at the end of time instead of overflowing: a period of
// centuries means "never again", not "at once".
SteadyClock::time_point AddSaturating(SteadyClock::time_point t,
                                      SteadyClock::duration d) {
  return d > SteadyClock::time_point::max() - t ? SteadyClock::time_point::max()
                                                : t + d;
}

}  // namespace

Ticker::Ticker(SteadyClock::duration period, Clock* clock)
    : clock_(clock),
      period_(period),
      next_due_(AddSaturating(clock->Now(), period)) {
  assert(period > SteadyClock::duration::zero());
}

bool Ticker::WaitTickOrDone(const Context& ctx) {
  return WaitTickUntil(ctx, SteadyClock::time_point::max()) == Woke::kTick;
}

Ticker::Woke Ticker::WaitTickUntil(const Context& ctx,
                                   SteadyClock::time_point until) {
  for (;;) {
    if (ctx.Done()) return Woke::kDone;
    const bool stopped = stopped_.load(std::memory_order_acquire);
    const SteadyClock::time_point now = clock_->Now();
    if (!stopped && now >= next_due_) {
      // Take the oldest due tick and drop the rest: the next one is the
      // first point of the schedule after now.
      next_due_ = AddSaturating(
          next_due_, period_ * ((now - next_due_) / period_ + 1));
      return Woke::kTick;
    }
    if (now >= until) return Woke::kUntil;
    const SteadyClock::time_point due =
        stopped ? SteadyClock::time_point::max() : next_due_;
    if (clock_->WaitUntil(ctx, std::min(due, until))) return Woke::kDone;
  }
}

void Ticker::Stop() { stopped_.store(true, std::memory_order_release); }

}  // namespace platform
