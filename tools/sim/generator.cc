#include "sim/generator.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/show.h"

namespace tools::sim {

Generator::Generator(EventStore* store, double rate, std::int64_t burst)
    : store_(store) {
  if (rate <= 0) return;
  const double bursts_per_second =
      rate / static_cast<double>(std::max<std::int64_t>(burst, 1));
  thread_ = std::thread([this, bursts_per_second] { Run(bursts_per_second); });
}

void Generator::Stop() {
  stopper_.Stop();
  if (thread_.joinable()) thread_.join();
}

void Generator::Run(double bursts_per_second) {
  using SteadyClock = std::chrono::steady_clock;
  const SteadyClock::time_point start = SteadyClock::now();
  const std::int64_t start_ms = NowMS();
  // The k-th burst falls due k periods after the start and carries that
  // time: bursts made together after a late wake-up keep their own
  // milliseconds, and the average rate holds.
  for (std::int64_t k = 1;; ++k) {
    const std::chrono::duration<double, std::milli> offset(
        static_cast<double>(k) * 1000.0 / bursts_per_second);
    if (!stopper_.SleepUntil(
            start + std::chrono::duration_cast<SteadyClock::duration>(offset))) {
      return;
    }
    store_->AddBurst(start_ms + std::llround(offset.count()));
  }
}

}  // namespace tools::sim
