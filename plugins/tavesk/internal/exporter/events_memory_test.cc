// Memory taken by the events query for hostile pages, and the work it does
// once cancelled. Every allocation of this program is counted, so the tests
// have a binary of their own.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "exporter/events.h"
#include "exporter/page_reader.h"
#include "exporter/testing/fake_servers.h"
#include "gtest/gtest.h"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
std::atomic<std::size_t> g_allocations{0};

// Each block carries its size in front, keeping the default alignment.
struct alignas(alignof(std::max_align_t)) BlockHead {
  std::size_t size;
};

void* Allocate(std::size_t n) {
  void* p = std::malloc(sizeof(BlockHead) + n);
  if (p == nullptr) throw std::bad_alloc();
  static_cast<BlockHead*>(p)->size = n;
  g_allocations.fetch_add(1);
  const std::size_t live = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(p) + sizeof(BlockHead);
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  auto* head = reinterpret_cast<BlockHead*>(static_cast<char*>(p) -
                                            sizeof(BlockHead));
  g_live.fetch_sub(head->size);
  std::free(head);
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace exporter {
namespace {

constexpr std::size_t kBody = 8 << 20;  // the events body bound
// A few times the page's bytes, and far below what the page would become
// as one record per element.
constexpr std::size_t kBudget = 4 * kBody;

// `open`, then `unit` as often as fits with `close` into the body bound,
// separated by `sep`, then `close`.
std::string Fill(const std::string& open, const std::string& unit,
                 const std::string& sep, const std::string& close) {
  std::string s = open + unit;
  while (s.size() + sep.size() + unit.size() + close.size() <= kBody) {
    s += sep;
    s += unit;
  }
  return s + close;
}

std::string TinyEvents() {
  std::string s = "[";
  for (std::int64_t i = 0;; ++i) {
    const std::string ev = R"({"id":")" + std::to_string(i) + R"(","time_ms":)" +
                           std::to_string(i) + "}";
    if (s.size() + ev.size() + 2 > kBody) break;
    if (i > 0) s += ",";
    s += ev;
  }
  return s + "]";
}

TEST(EventsMemory, AnyPageShapeStaysWithinAFewTimesItsBytes) {
  struct Shape {
    const char* name;
    std::function<std::string()> body;
    std::string wantErr;  // empty for none
  };
  const Shape shapes[] = {
      {"empty objects", [] { return Fill("[", "{}", ",", "]"); }, ""},
      {"zeros", [] { return Fill("[", "0", ",", "]"); },
       "decode events: cannot decode number 0 into value of type event"},
      {"nulls", [] { return Fill("[", "null", ",", "]"); }, ""},
      {"tiny deliverable events", TinyEvents, ""},
      {"nesting at the bound",
       [] { return std::string(10000, '[') + std::string(10000, ']'); },
       "decode events: cannot decode array into value of type event"},
      {"nesting past the bound", [] { return std::string(kBody, '['); },
       "decode events: nesting deeper than 10000 levels"},
      {"one event with a huge ignored member",
       [] { return Fill(R"([{"x":[)", "0", ",", "]}]"); }, ""},
      {"one event with a million members",
       [] { return Fill("[{", R"("id":"a")", ",", "}]"); }, ""},
      {"a string of escapes",
       [] { return Fill(R"([{"id":")", R"(\u00e9\ud83d\ude00\")", "", R"("}])"); },
       ""},
      {"empty arrays", [] { return Fill("[", "[]", ",", "]"); },
       "decode events: cannot decode array into value of type event"},
  };
  platform::Client client;
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::size_t events = 0;
    std::size_t used = 0;
    {
      const std::string body = shape.body();
      test_support::RawRecorder rec(
          {{"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body}});
      const EventsQuery query{.Recorder = {&client, rec.URL(), ""},
                              .CameraID = "cam",
                              .EventType = "",
                              .After = {},
                              .ToMS = 1000,
                              .Limit = 100};

      const std::size_t before = g_live.load();
      g_peak.store(before);
      EventPage page;
      platform::Error err =
          fetchEvents(platform::Context::Background(), query, &page);
      Event ev;
      for (EventPage::Walk walk(page); walk.Next(&ev);) ++events;
      used = g_peak.load() - before;
      if (shape.wantErr.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(static_cast<std::int64_t>(events), page.size());
      } else {
        EXPECT_EQ(err.message(), shape.wantErr);
      }
    }
    EXPECT_LE(used, kBudget);
    std::printf("%-38s %8zu events  peak %6.1f MiB allocated\n", shape.name,
                events, static_cast<double>(used) / (1 << 20));
  }
}

// The allocations made while a page is checked count the events walked:
// each event here has a member name too long to be stored inline, and the
// live run shows that each costs at least one allocation. Cancelled, the
// check gives way within its first few thousand events; a look at the
// context only after the whole page would walk them all.
TEST(FetchEvents, CheckingALongPageGivesWayToCancellation) {
  constexpr std::size_t kEvents = 200'000;
  std::string body = "[";
  for (std::size_t i = 0; i < kEvents; ++i) {
    if (i > 0) body += ",";
    body += R"({"a-member-name-too-long-for-inline-storage":1})";
  }
  body += "]";
  auto check = [&](const platform::Context& ctx, EventPage* page,
                   std::size_t* allocations) {
    PageReader reader;
    EXPECT_FALSE(reader.Feed(body));  // the value is complete
    const std::size_t before = g_allocations.load();
    platform::Error err = reader.Finish(ctx, page);
    *allocations = g_allocations.load() - before;
    return err;
  };

  EventPage live;
  std::size_t walked_live = 0;
  ASSERT_FALSE(check(platform::Context::Background(), &live, &walked_live));
  ASSERT_EQ(live.size(), static_cast<std::int64_t>(kEvents));
  ASSERT_GE(walked_live, kEvents) << "an event is walked without allocating";

  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();
  EventPage page;
  std::size_t walked = 0;
  platform::Error err = check(ctx, &page, &walked);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), ctx.Err().message());
  EXPECT_TRUE(err.Is(platform::ErrorKind::kCanceled));
  EXPECT_EQ(page.size(), 0);
  EXPECT_LT(walked, kEvents / 20) << "events walked after cancellation";
}

}  // namespace
}  // namespace exporter
