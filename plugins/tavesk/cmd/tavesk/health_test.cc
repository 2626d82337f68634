/*
 * Races two reading threads against one writer on a shared DeliveryHealth and counts each flag and
 * text pair that was never set together.
 */
#include "health.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "gtest/gtest.h"

namespace tavesk {
namespace {

// Must match the initial health_ text, since a reader may run before the first Set.
constexpr char kWaiting[] = "waiting for first delivery poll";

TEST(DeliveryHealthTest, SnapshotAlwaysPairsValuesOfOneSet) {
  std::unique_ptr<DeliveryHealth> health = std::make_unique<DeliveryHealth>();
  const std::pair<bool, std::string> allowed[] = {
      {true, kWaiting}, {true, kHealthActive}, {false, kHealthFailed}};
  constexpr int kRounds = 20000;

  std::atomic<bool> writing{true};
  std::atomic<int> mismatched{0};
  auto read = [&] {
    while (writing.load()) {
      auto got = health->Snapshot();
      if (std::find(std::begin(allowed), std::end(allowed), got) == std::end(allowed)) {
        ++mismatched;
      }
    }
  };
  std::thread r1(read), r2(read);
  for (int i = 0; i < kRounds; ++i) {
    if (i % 2 == 0) {
      health->Set(false, kHealthFailed);
    } else {
      health->Set(true, kHealthActive);
    }
  }
  // The readers loop until this store, so it must come before the joins.
  writing.store(false);
  r1.join();
  r2.join();
  EXPECT_EQ(mismatched.load(), 0);
  // The last round is i = 19999, odd, so the active pair stays.
  EXPECT_EQ(health->Snapshot(), std::make_pair(true, std::string(kHealthActive)));
}

}  // namespace
}  // namespace tavesk
