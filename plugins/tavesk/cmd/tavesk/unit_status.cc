#include "unit_status.h"

#include <ctime>

#include "platform/notify.h"
#include "platform/ticker.h"

namespace tavesk {

namespace {

std::string currentStatus(const DeliveryHealth& health,
                          const metrics::Metrics& figures) {
  const metrics::Figures now = figures.Snapshot();
  return unitStatus(health.Snapshot().second, now.eventsDelivered,
                    now.lastSuccessfulPollTimeMS);
}

}  // namespace

std::string unitStatus(const std::string& health, std::uint64_t delivered,
                       std::int64_t lastGoodPollMS) {
  std::string text = health + "; " + std::to_string(delivered) + " delivered";
  if (lastGoodPollMS <= 0) return text + ", no good poll yet";
  const std::time_t seconds = static_cast<std::time_t>(lastGoodPollMS / 1000);
  std::tm utc{};
  char when[32] = "";
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return text + ", last good poll " + when;
}

platform::Error notifyReady(const std::string& socket,
                            const DeliveryHealth& health,
                            const metrics::Metrics& figures) {
  return platform::Notify(socket,
                          "READY=1\nSTATUS=" + currentStatus(health, figures));
}

void runUnitStatusLoop(const platform::Context& ctx, const std::string& socket,
                       const DeliveryHealth& health,
                       const metrics::Metrics& figures, bool ready,
                       platform::Clock* clock) {
  platform::Ticker ticker(kUnitStatusInterval, clock);
  while (ticker.WaitTickOrDone(ctx)) {
    const std::string status = "STATUS=" + currentStatus(health, figures);
    if (ready) {
      platform::Notify(socket, status).IgnoreError();
    } else {
      ready = !platform::Notify(socket, "READY=1\n" + status);
    }
  }
}

}  // namespace tavesk
