#include "sim/generator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/event_store.h"

namespace tools::sim {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

TEST(GeneratorTest, AddsEventsInOrderWhileQueriesRun) {
  EventStore store(EventShape{}, kStart);
  EventsQuery q;
  q.limit = kMaxLimit;
  store.Query("cam", q);  // the generator adds to cameras that exist
  Generator generator(&store, 500, 1);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<Event> events;
  while (events.size() < 20 && std::chrono::steady_clock::now() < deadline) {
    events = store.Query("cam", q);
  }
  generator.Stop();
  ASSERT_GE(events.size(), 20u);
  // 2 ms apart by schedule, however the wake-ups fell.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].time_ms - events[i - 1].time_ms, 2) << i;
  }
}

}  // namespace
}  // namespace tools::sim
