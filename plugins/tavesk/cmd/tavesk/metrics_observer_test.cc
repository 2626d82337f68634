#include "metrics_observer.h"

#include <chrono>

#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"

namespace tavesk {
namespace {

using exporter::CycleRequest;
using exporter::DeliveryFailure;
using std::chrono::milliseconds;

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
  observer.Delivered();
  observer.Delivered();
  observer.DeliveryFailed(DeliveryFailure::kRequest);
  observer.Retrying(CycleRequest::kEvents);
  observer.Retrying(CycleRequest::kWebhook);
  observer.Retrying(CycleRequest::kWebhook);

  EXPECT_EQ(m.eventsQueryDuration.snapshot().count, 1u);
  EXPECT_EQ(m.eventsQueryDuration.snapshot().sumNanos, 7'000'000);
  EXPECT_EQ(m.webhookRequestDuration.snapshot().count, 2u);
  EXPECT_EQ(m.eventsDelivered, 2u);
  EXPECT_EQ(m.lastDeliveryTimeMS, 1'700'000'001'500);
  EXPECT_EQ(m.deliveryFailures[0], 0u);  // status
  EXPECT_EQ(m.deliveryFailures[1], 0u);  // transport
  EXPECT_EQ(m.deliveryFailures[2], 1u);  // request
  EXPECT_EQ(m.retries[0], 1u);           // events
  EXPECT_EQ(m.retries[1], 2u);           // webhook
}

}  // namespace
}  // namespace tavesk
