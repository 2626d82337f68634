#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/events.h"

namespace tools::sim {

// How the simulated recorder makes events.
struct EventShape {
  std::int64_t burst = 1;    // consecutive events that share a millisecond
  std::int64_t preload = 0;  // events already there when a camera appears
  std::int64_t preload_span_ms = 20000;  // spread of the preloaded events
  bool fancy = false;  // IDs and types with non-ASCII text and characters
                       // that JSON must escape
  std::int64_t live_max = -1;  // live events per camera at most; -1: no end
  std::int64_t late_every = 0;  // every so many live events one is late; 0: none
  std::int64_t late_ms = 0;     // how late such an event is published
};

// Every camera's event history. A camera appears on first use, already
// holding the preloaded events, spread evenly over the span that ends at
// the store's start time. Safe for concurrent use.
class EventStore final {
 public:
  EventStore(EventShape shape, std::int64_t start_ms);
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Answers `q` from `camera`'s history (see SelectEvents).
  std::vector<Event> Query(const std::string& camera, const EventsQuery& q);

  // Appends one burst of events to every camera, all at `time_ms`, or at
  // the camera's newest time when that is later: times never go back.
  void AddBurst(std::int64_t time_ms);

  // Events made so far, by camera.
  std::map<std::string, std::int64_t> Counts() const;

 private:
  using History = std::vector<Event>;
  History& Camera(const std::string& camera);  // REQUIRES: mu_ held
  void Append(History* history, std::int64_t time_ms,
              std::int64_t published_ms) const;

  const EventShape shape_;
  const std::int64_t start_ms_;
  mutable std::mutex mu_;
  std::map<std::string, History> cameras_;  // guarded by mu_
};

// The `seq`-th event of a camera (from 1 on), at `time_ms`. IDs are unique
// per camera; fancy IDs hold no control character, since an ID travels in
// an HTTP header, but fancy types do.
Event MakeEvent(std::int64_t seq, std::int64_t time_ms, bool fancy);

}  // namespace tools::sim
