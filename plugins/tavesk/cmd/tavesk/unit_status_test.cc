#include "unit_status.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/fake_clock.h"
#include "platform/testing/notify_listener.h"
#include "platform/testing/scratch_dir.h"

namespace tavesk {
namespace {

using platform::test_support::NotifyListener;

// The health, the deliveries and the last good poll, and the stuck event
// while there is one; a line feed from the recorder's event ID must not
// end the STATUS= of the notice.
TEST(UnitStatus, HealthDeliveredLastGoodPollAndTheStuckEvent) {
  auto figures = [](std::uint64_t delivered, std::int64_t lastGoodPollMS,
                    metrics::StuckEvent stuck) {
    metrics::Figures f;
    f.eventsDelivered = delivered;
    f.lastSuccessfulPollTimeMS = lastGoodPollMS;
    f.stuck = std::move(stuck);
    return f;
  };
  struct Case {
    std::string health;
    metrics::Figures now;
    std::string want;
  };
  const Case cases[] = {
      {"waiting for first delivery poll", figures(0, 0, {}),
       "waiting for first delivery poll; 0 delivered, no good poll yet"},
      {"webhook delivery active", figures(12, 1797540067999, {}),
       "webhook delivery active; 12 delivered, last good poll "
       "2026-12-17T20:41:07Z"},
      {"delivery failed; check support logs",
       figures(12, 1797540067999,
               {"front-door:evt-4712", 1797540127500, "status"}),
       "delivery failed; check support logs; 12 delivered, last good poll "
       "2026-12-17T20:41:07Z; stuck on front-door:evt-4712 since "
       "2026-12-17T20:42:07Z (status)"},
      {"delivery failed; check support logs",
       figures(0, 0, {"cam:a\nSTOPPING=1", 1797540127500, "request"}),
       "delivery failed; check support logs; 0 delivered, no good poll yet; "
       "stuck on cam:a\\x0aSTOPPING=1 since 2026-12-17T20:42:07Z (request)"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(unitStatus(tc.health, tc.now), tc.want);
  }
}

// The status line goes out on each tick of the fake clock and never
// between; until READY=1 has gone through, each line carries it again.
TEST(UnitStatusLoop, ALineEachTickCarryingReadyUntilItWentThrough) {
  constexpr std::chrono::milliseconds kBound{30'000};
  const std::string now =
      "STATUS=waiting for first delivery poll; 0 delivered, no good poll yet";
  struct Case {
    const char* name;
    bool ready;  // READY=1 already went through
    const char* firstPrefix;
  };
  const Case cases[] = {{"ready", true, ""}, {"not yet ready", false, "READY=1\n"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::test_support::ScratchDir dir;
    NotifyListener manager(dir.Path("notify"));
    ASSERT_TRUE(manager.bound());
    platform::test_support::FakeClock clock;
    metrics::Metrics figures(&clock);
    DeliveryHealth health;
    auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
    std::thread loop(runUnitStatusLoop, ctx, dir.Path("notify"),
                     std::cref(health), std::cref(figures), tc.ready, &clock);

    ASSERT_TRUE(clock.WaitForWaiter(kBound));
    clock.Advance(kUnitStatusInterval - std::chrono::nanoseconds(1));
    ASSERT_TRUE(clock.WaitForWaiter(kBound));
    EXPECT_EQ(manager.Receive(), "<none>");
    clock.Advance(std::chrono::nanoseconds(1));
    EXPECT_EQ(manager.ReceiveWithin(kBound), tc.firstPrefix + now);
    ASSERT_TRUE(clock.WaitForWaiter(kBound));
    clock.Advance(kUnitStatusInterval);
    EXPECT_EQ(manager.ReceiveWithin(kBound), now);

    cancel();
    loop.join();
    EXPECT_EQ(manager.Receive(), "<none>");
  }
}

}  // namespace
}  // namespace tavesk
