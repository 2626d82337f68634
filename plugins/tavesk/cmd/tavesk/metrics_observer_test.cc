#include "metrics_observer.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"

namespace tavesk {
namespace {

using exporter::CycleRequest;
using exporter::DeliveryFailure;
using std::chrono::milliseconds;

exporter::Event Ev(std::string id, std::int64_t timeMS) {
  exporter::Event ev;
  ev.ID = std::move(id);
  ev.TimeMS = timeMS;
  return ev;
}

// What a cycle tells lands in the figure of its own name, and a delivery is
// dated by the wall time of the process's clock.
TEST(MetricsObserver, CountsEachCallIntoItsFigure) {
  platform::test_support::FakeClock clock{
      std::chrono::system_clock::time_point(milliseconds(1'700'000'000'000))};
  serviceMetrics m(0);
  metricsObserver observer(m, &clock);

  observer.RequestTimed(CycleRequest::kEvents, milliseconds(7));
  observer.RequestTimed(CycleRequest::kWebhook, milliseconds(30));
  observer.RequestTimed(CycleRequest::kWebhook, milliseconds(30));
  clock.Advance(milliseconds(1'500));
  observer.Delivered(Ev("a", 1'700'000'000'000));
  observer.Delivered(Ev("b", 1'700'000'001'000));
  observer.DeliveryFailed(DeliveryFailure::kRequest);
  observer.Retrying(CycleRequest::kEvents);
  observer.Retrying(CycleRequest::kWebhook);
  observer.Retrying(CycleRequest::kWebhook);

  EXPECT_EQ(m.eventsQueryDuration.snapshot().count, 1u);
  EXPECT_EQ(m.eventsQueryDuration.snapshot().sum, 7'000'000);
  EXPECT_EQ(m.webhookRequestDuration.snapshot().count, 2u);
  EXPECT_EQ(m.eventsDelivered, 2u);
  EXPECT_EQ(m.lastDeliveryTimeMS, 1'700'000'001'500);
  EXPECT_EQ(m.lastDeliveryLagMS, 500);
  EXPECT_EQ(m.deliveryLag.snapshot().count, 2u);
  EXPECT_EQ(m.deliveryLag.snapshot().sum, 1'500 + 500);
  EXPECT_EQ(m.deliveryFailures[0], 0u);  // status
  EXPECT_EQ(m.deliveryFailures[1], 0u);  // transport
  EXPECT_EQ(m.deliveryFailures[2], 1u);  // request
  EXPECT_EQ(m.retries[0], 1u);           // events
  EXPECT_EQ(m.retries[1], 2u);           // webhook
}

// Events this process delivered before, because the cursor past them was
// not saved, are counted apart from deliveries and leave the delivery
// figures as they were; new events after them are deliveries again.
TEST(MetricsObserver, CountsEventsDeliveredAgainApart) {
  platform::test_support::FakeClock clock{
      std::chrono::system_clock::time_point(milliseconds(1'700'000'010'000))};
  serviceMetrics m(0);
  metricsObserver observer(m, &clock);
  const exporter::Event a = Ev("a", 1'700'000'000'000);
  const exporter::Event b = Ev("b", 1'700'000'000'000);  // same ms
  const exporter::Event c = Ev("c", 1'700'000'005'000);

  observer.Delivered(a);
  observer.Delivered(b);
  // The save failed: the next cycles offer a and b again, then c is new.
  for (int cycle = 0; cycle < 3; ++cycle) {
    observer.Delivered(a);
    observer.Delivered(b);
  }
  clock.Advance(milliseconds(1'000));
  observer.Delivered(c);
  observer.Delivered(a);

  EXPECT_EQ(m.eventsDelivered, 3u);
  EXPECT_EQ(m.eventsRedelivered, 7u);
  EXPECT_EQ(m.deliveryLag.snapshot().count, 3u);
  EXPECT_EQ(m.lastDeliveryLagMS, 6'000);  // c's, not a's
  EXPECT_EQ(m.lastDeliveryTimeMS, 1'700'000'011'000);
}

}  // namespace
}  // namespace tavesk
