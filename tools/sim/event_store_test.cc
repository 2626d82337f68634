#include "sim/event_store.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tools::sim {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

std::vector<Event> All(EventStore& store, const std::string& camera) {
  EventsQuery q;
  q.limit = kMaxLimit;
  return store.Query(camera, q);
}

TEST(EventStoreTest, PreloadSpreadsBurstsBeforeStart) {
  EventShape shape;
  shape.preload = 7;
  shape.burst = 3;
  shape.preload_span_ms = 300;
  EventStore store(shape, kStart);
  const std::vector<Event> events = All(store, "cam1");
  ASSERT_EQ(events.size(), 7u);
  // Three groups of at most three: 100 ms apart, the last before start.
  const std::int64_t want[] = {-300, -300, -300, -200, -200, -200, -100};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].time_ms, kStart + want[i]) << i;
    EXPECT_EQ(events[i].id, "ev-" + std::to_string(i + 1));
  }
}

TEST(EventStoreTest, CamerasAreSeparateAndAppearOnFirstUse) {
  EventShape shape;
  shape.preload = 2;
  EventStore store(shape, kStart);
  EXPECT_TRUE(store.Counts().empty());
  store.AddBurst(kStart);  // no camera yet: nothing to add to
  EXPECT_EQ(All(store, "a").size(), 2u);
  store.AddBurst(kStart + 5);
  EXPECT_EQ(All(store, "b").size(), 2u);
  const std::map<std::string, std::int64_t> want = {{"a", 3}, {"b", 2}};
  EXPECT_EQ(store.Counts(), want);
}

// A late event keeps its own time but stays out of every answer until it is
// published, also when later events are already there; the live events
// end at their bound.
TEST(EventStoreTest, LateEventsAppearOnlyOnceTheyArePublished) {
  EventShape shape;
  shape.late_every = 3;
  shape.late_ms = 1000;
  shape.live_max = 4;
  EventStore store(shape, kStart);
  All(store, "cam");
  for (int i = 1; i <= 6; ++i) store.AddBurst(kStart + 10 * i);
  auto ids = [&](std::int64_t as_of) {
    EventsQuery q;
    q.as_of = as_of;
    std::string out;
    for (const Event& ev : store.Query("cam", q)) out += ev.id + " ";
    return out;
  };
  EXPECT_EQ(ids(kStart + 100), "ev-1 ev-2 ev-4 ");
  EXPECT_EQ(ids(kStart + 1029), "ev-1 ev-2 ev-4 ");
  EXPECT_EQ(ids(kStart + 1030), "ev-1 ev-2 ev-3 ev-4 ");
  EXPECT_EQ(All(store, "cam")[2].time_ms, kStart + 30);
}

TEST(EventStoreTest, BurstsShareAMillisecondAndNeverGoBack) {
  EventShape shape;
  shape.burst = 2;
  EventStore store(shape, kStart);
  All(store, "cam");
  store.AddBurst(kStart + 10);
  store.AddBurst(kStart + 11);
  store.AddBurst(kStart + 5);  // the clock went back: not before 11
  const std::vector<Event> events = All(store, "cam");
  const std::int64_t want[] = {10, 10, 11, 11, 11, 11};
  ASSERT_EQ(events.size(), 6u);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].time_ms, kStart + want[i]) << i;
  }
  // A query resuming inside a burst gets its rest.
  EventsQuery q;
  q.from = kStart + 11;
  q.after_id = events[3].id;
  const std::vector<Event> rest = store.Query("cam", q);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].id, events[4].id);
}

TEST(EventStoreTest, FancyTextNeedsEscapingButIDsStayUnique) {
  std::set<std::string> ids;
  std::set<std::string> types;
  for (std::int64_t seq = 1; seq <= 30; ++seq) {
    Event ev = MakeEvent(seq, kStart, /*fancy=*/true);
    EXPECT_TRUE(ids.insert(ev.id).second) << ev.id;
    for (char c : ev.id) {
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "control char in ID";
    }
    types.insert(ev.event_type);
  }
  std::string all;
  for (const std::string& id : ids) all += id;
  for (const std::string& t : types) all += t;
  for (const char* needed :
       {"\"", "\\", "<", ">", "&", "\xE2\x80\xA8", "\x01", "\xC3\xA9"}) {
    EXPECT_NE(all.find(needed), std::string::npos) << needed;
  }
}

}  // namespace
}  // namespace tools::sim
