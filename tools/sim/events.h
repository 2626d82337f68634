#pragma once

// What the simulated recorder stores about an event, and how it answers
// the events query from a camera's history.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tools::sim {

struct Event {
  std::string id;
  std::int64_t time_ms = 0;
  std::int64_t channel = 0;
  std::string event_type;
  bool active = false;
  // When the recorder lets queries see it; an event published late keeps
  // its own time_ms all the same.
  std::int64_t published_ms = std::numeric_limits<std::int64_t>::min();
};

inline constexpr std::int64_t kDefaultLimit = 100;
inline constexpr std::int64_t kMaxLimit = 500;

// The parameters of one events query; absent bounds are open.
struct EventsQuery {
  std::int64_t from = std::numeric_limits<std::int64_t>::min();
  std::int64_t to = std::numeric_limits<std::int64_t>::max();
  std::string after_id;             // empty: none
  std::optional<std::string> type;  // absent: every type
  std::int64_t limit = kDefaultLimit;
  // The moment of the query: events published later are not seen yet.
  std::int64_t as_of = std::numeric_limits<std::int64_t>::max();
};

// Answers `q` from `history`, one camera's events in store order with
// non-decreasing time_ms: the events with from <= time_ms <= to, where at
// time_ms == from only those after the event named by after_id count (all
// of them when no event at that time has that id), of type `type` when
// given, published by `as_of`, at most min(limit, kMaxLimit) of them, in store order.
std::vector<Event> SelectEvents(const std::vector<Event>& history,
                                const EventsQuery& q);

}  // namespace tools::sim
