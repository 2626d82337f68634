/*
 * Ends sleeps early through a flag set under the mutex, so no wake-up is missed; once stopped,
 * later sleeps return at once.
 */
#include "common/stopper.h"

namespace tools {

void Stopper::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool Stopper::SleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, t, [this] { return stopped_; });
  return !stopped_;
}

}  // namespace tools
