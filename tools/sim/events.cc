/*
 * Answers an events query with binary searches on time to find the start, then a linear walk that
 * filters by type and publication until `to` or the limit ends it.
 */
#include "sim/events.h"

#include <algorithm>

namespace tools::sim {

std::vector<Event> SelectEvents(const std::vector<Event>& history,
                                const EventsQuery& q) {
  std::vector<Event> out;
  const std::int64_t limit = std::min(q.limit, kMaxLimit);
  if (limit <= 0 || q.from > q.to) return out;
  auto first = std::lower_bound(
      history.begin(), history.end(), q.from,
      [](const Event& e, std::int64_t t) { return e.time_ms < t; });
  if (!q.after_id.empty()) {
    auto at_from_end = std::upper_bound(
        first, history.end(), q.from,
        [](std::int64_t t, const Event& e) { return t < e.time_ms; });
    auto seen = std::find_if(
        first, at_from_end, [&](const Event& e) { return e.id == q.after_id; });
    // With b, c and d at 200, a query from 200 after c starts at d; an id not found at that time
    // leaves the start at b.
    if (seen != at_from_end) first = seen + 1;
  }
  for (auto it = first; it != history.end() && it->time_ms <= q.to; ++it) {
    if (q.type && it->event_type != *q.type) continue;
    if (it->published_ms > q.as_of) continue;
    out.push_back(*it);
    if (static_cast<std::int64_t>(out.size()) == limit) break;
  }
  return out;
}

}  // namespace tools::sim
