#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tools {

// A stop flag that sleeping threads wake up for, so that injected delays
// and background loops end promptly at shutdown. Safe for concurrent use.
class Stopper final {
 public:
  Stopper() = default;
  Stopper(const Stopper&) = delete;
  Stopper& operator=(const Stopper&) = delete;

  void Stop();
  // Sleeps until `t` or until Stop. Returns false when stopped.
  bool SleepUntil(std::chrono::steady_clock::time_point t);
  bool SleepFor(std::chrono::milliseconds d) {
    return SleepUntil(std::chrono::steady_clock::now() + d);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
};

}  // namespace tools
