/*
 * Checks SelectEvents against small hand-made histories: a table of queries whose answers are
 * written as joined one-letter IDs, then the cap on the limit and the empty cases.
 */
#include "sim/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tools::sim {
namespace {

// Store order, with bursts at 200 (b, c, d) and 300 (e, f).
std::vector<Event> History() {
  std::vector<Event> h;
  // published_ms keeps its default, the lowest value, so the as_of filter hides none of these
  // events.
  auto add = [&](const char* id, std::int64_t t, const char* type) {
    h.push_back(Event{id, t, 0, type, false});
  };
  add("a", 100, "motion");
  add("b", 200, "motion");
  add("c", 200, "tamper");
  add("d", 200, "motion");
  add("e", 300, "tamper");
  add("f", 300, "motion");
  add("g", 400, "motion");
  return h;
}

// Joins the IDs without a separator, so one string comparison checks both which events came back
// and their order. That is unambiguous only while IDs are single letters.
std::string Ids(const std::vector<Event>& events) {
  std::string ids;
  for (const Event& e : events) ids += e.id;
  return ids;
}

TEST(SelectEventsTest, AnswersTheQueryAsARecorderDoes) {
  struct Case {
    const char* name;
    EventsQuery q;
    const char* want;
  };
  auto q = [](std::int64_t from, std::int64_t to, std::string after = "",
              std::int64_t limit = kDefaultLimit) {
    EventsQuery out;
    out.from = from;
    out.to = to;
    out.after_id = std::move(after);
    out.limit = limit;
    return out;
  };
  EventsQuery typed = q(0, 1000);
  typed.type = "tamper";
  // Resuming after b leaves c to g; the type filter then drops c and e, so d, f and g remain.
  EventsQuery typed_after = q(200, 1000, "b");
  typed_after.type = "motion";
  EventsQuery unknown_type = q(0, 1000);
  // An empty string still sets the optional, so it filters for an empty type, unlike an absent
  // one.
  unknown_type.type = "";
  const Case cases[] = {
      {"open bounds give everything", EventsQuery{}, "abcdefg"},
      {"both bounds are inclusive", q(200, 300), "bcdef"},
      {"from past the last event", q(401, 1000), ""},
      {"from above to", q(300, 200), ""},
      {"from equal to", q(300, 300), "ef"},
      {"after_id skips up to it at from", q(200, 1000, "c"), "defg"},
      {"after_id on the last event at from", q(200, 1000, "d"), "efg"},
      {"after_id first at from", q(200, 300, "b"), "cdef"},
      {"after_id unknown at from keeps all", q(200, 300, "zz"), "bcdef"},
      {"after_id of an earlier time is unknown", q(200, 300, "a"), "bcdef"},
      {"after_id of a later time is unknown", q(200, 300, "e"), "bcdef"},
      {"limit cuts in store order", q(0, 1000, "", 3), "abc"},
      {"limit inside a burst", q(200, 1000, "b", 1), "c"},
      {"limit with after_id", q(200, 1000, "c", 2), "de"},
      {"type filters", typed, "ce"},
      {"type with after_id", typed_after, "dfg"},
      {"empty type matches only empty types", unknown_type, ""},
  };
  const std::vector<Event> history = History();
  for (const Case& c : cases) {
    EXPECT_EQ(Ids(SelectEvents(history, c.q)), c.want) << c.name;
  }
}

TEST(SelectEventsTest, CapsTheLimit) {
  std::vector<Event> history;
  for (int i = 0; i < 600; ++i) {
    // All 600 events share time 5, so nothing but the limit can cut the answer: 10000 is lowered
    // to 500.
    history.push_back(Event{std::to_string(i), 5, 0, "motion", false});
  }
  EventsQuery q;
  q.limit = 10000;
  EXPECT_EQ(SelectEvents(history, q).size(), static_cast<size_t>(kMaxLimit));
  // Zero means no events, not an open limit.
  q.limit = 0;
  EXPECT_TRUE(SelectEvents(history, q).empty());
  EXPECT_TRUE(SelectEvents({}, EventsQuery{}).empty());
}

}  // namespace
}  // namespace tools::sim
