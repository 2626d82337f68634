#pragma once

#include <cstdint>
#include <thread>

#include "common/stopper.h"
#include "sim/event_store.h"

namespace tools::sim {

// Adds bursts of `burst` events to every camera of a store from a
// background thread, `rate` events per second on average. Bursts are
// apart in time while they come less often than once a millisecond.
class Generator final {
 public:
  // Starts the thread when rate > 0. `store` must outlive this object.
  Generator(EventStore* store, double rate, std::int64_t burst);
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  ~Generator() { Stop(); }

  // Ends the thread; idempotent.
  void Stop();

 private:
  void Run(double bursts_per_second);

  EventStore* const store_;
  Stopper stopper_;
  std::thread thread_;
};

}  // namespace tools::sim
