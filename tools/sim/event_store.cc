/*
 * Keeps made-up event histories in memory, one per camera, and answers queries from them. A camera
 * comes into being with its first query, which also fills in its preloaded past; AddBurst then
 * adds live events to the cameras known by that time. Both go through Append, which numbers events
 * by their place in the history, so the same shape and times give the same events. One mutex
 * guards all histories.
 */
#include "sim/event_store.h"

#include <algorithm>
#include <limits>

namespace tools::sim {

namespace {

// MakeEvent picks from this table and the next with the same index, seq % 3, so both need three
// entries.
constexpr const char* kPlainTypes[] = {"motion", "line_crossing", "tamper"};

// Each needs escaping in JSON or in a query string, or is not ASCII.
constexpr const char* kFancyTypes[] = {
    "motion \"zone A\" <1> & <2>",
    "Bewegung/T\xC3\xBCr \\ 100% + #=?",
    "\xE4\xBE\xB5\xE5\x85\xA5\xE2\x80\xA8\xE6\xA4\x9C\xE7\x9F\xA5\x01\t!",
};

}  // namespace

// Everything but the time follows from seq: 5 gives "ev-5", channel 1, active, and type 2,
// "tamper". seq must not be negative, as it picks the table entry; Append starts at 1.
Event MakeEvent(std::int64_t seq, std::int64_t time_ms, bool fancy) {
  Event ev;
  ev.time_ms = time_ms;
  ev.channel = seq % 4;
  ev.active = seq % 2 == 1;
  const std::size_t kind = static_cast<std::size_t>(seq % 3);
  if (fancy) {
    // Quotes, backslash, <, >, &, U+2028, accents, CJK and an emoji.
    ev.id = "\xC3\xA9v\xC3\xA9nement \"" + std::to_string(seq) +
            "\" \\ <b>&amp;\xE2\x80\xA8\xE6\x97\xA5\xF0\x9F\x8E\xA5";
    ev.event_type = kFancyTypes[kind];
  } else {
    ev.id = "ev-" + std::to_string(seq);
    ev.event_type = kPlainTypes[kind];
  }
  return ev;
}

EventStore::EventStore(EventShape shape, std::int64_t start_ms)
    : shape_(shape), start_ms_(start_ms) {}

// The caller must hold mu_, as Query does, and keep it while using the returned reference.
EventStore::History& EventStore::Camera(const std::string& camera) {
  auto [it, created] = cameras_.try_emplace(camera);
  if (!created || shape_.preload <= 0) return it->second;
  const std::int64_t burst = std::max<std::int64_t>(shape_.burst, 1);
  const std::int64_t span = std::max<std::int64_t>(shape_.preload_span_ms, 0);
  // Rounds up, so a preload of 5 in bursts of 2 makes 3 groups; the break below cuts the last one
  // to a single event.
  const std::int64_t groups = (shape_.preload + burst - 1) / burst;
  History& history = it->second;
  history.reserve(static_cast<std::size_t>(shape_.preload));
  for (std::int64_t g = 0; g < groups; ++g) {
    // Spreads the groups evenly from the start of the span: with start 1000, span 900 and 3
    // groups, the times are 100, 400 and 700.
    const std::int64_t t = start_ms_ - span + g * span / groups;
    for (std::int64_t i = 0; i < burst; ++i) {
      if (static_cast<std::int64_t>(history.size()) == shape_.preload) break;
      // The lowest possible value marks an event that is not held back.
      Append(&history, t, std::numeric_limits<std::int64_t>::min());
    }
  }
  return history;
}

void EventStore::Append(History* history, std::int64_t time_ms,
                        std::int64_t published_ms) const {
  // Nothing here removes events, so numbers run from 1 without gaps.
  const auto seq = static_cast<std::int64_t>(history->size()) + 1;
  history->push_back(MakeEvent(seq, time_ms, shape_.fancy));
  history->back().published_ms = published_ms;
}

std::vector<Event> EventStore::Query(const std::string& camera,
                                     const EventsQuery& q) {
  std::lock_guard<std::mutex> lock(mu_);
  return SelectEvents(Camera(camera), q);
}

void EventStore::AddBurst(std::int64_t time_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::int64_t burst = std::max<std::int64_t>(shape_.burst, 1);
  for (auto& [camera, history] : cameras_) {
    std::int64_t t = time_ms;
    // Keeps a history's times from going backwards: if its last event is at 1000 and the burst
    // comes at 900, the new events get 1000.
    if (!history.empty()) t = std::max(t, history.back().time_ms);
    for (std::int64_t i = 0; i < burst; ++i) {
      // Counted per camera, so a camera that appears late gets them all.
      const std::int64_t live =
          static_cast<std::int64_t>(history.size()) - shape_.preload + 1;
      // With 10 preloaded and 12 in the history, the next is live event 3. A live_max of 0 allows
      // none; a negative one sets no limit.
      if (shape_.live_max >= 0 && live > shape_.live_max) break;
      // With late_every 3, live events 3, 6 and 9 are late: they keep their event time t, and only
      // published_ms moves on by late_ms.
      const bool late = shape_.late_every > 0 && live % shape_.late_every == 0;
      Append(&history, t,
             late ? t + shape_.late_ms : std::numeric_limits<std::int64_t>::min());
    }
  }
}

// Preloaded events are counted too; cameras not yet queried are absent rather than 0.
std::map<std::string, std::int64_t> EventStore::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::int64_t> counts;
  for (const auto& [camera, history] : cameras_) {
    counts[camera] = static_cast<std::int64_t>(history.size());
  }
  return counts;
}

}  // namespace tools::sim
