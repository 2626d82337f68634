/*
 * Turns the delivery health and a snapshot of the figures into one line of text and sends it to
 * the service manager's socket. Both senders build that line afresh for each notice, so it shows
 * the state at that moment. The loop waits for a tick before its first line, since notifyReady
 * covers the start.
 */
#include "unit_status.h"

#include <ctime>

#include "platform/notify.h"
#include "platform/text.h"
#include "platform/ticker.h"

namespace tavesk {

namespace {

// "2026-12-17T20:41:07Z".
std::string UTC(std::int64_t ms) {
  // The division drops the milliseconds: 1797540067999 gives 1797540067, shown as
  // 2026-12-17T20:41:07Z.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  char when[32] = "";
  // A time that gmtime_r cannot convert leaves `when` empty.
  if (::gmtime_r(&seconds, &utc) != nullptr) {
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  }
  return when;
}

std::string currentStatus(const DeliveryHealth& health,
                          const metrics::Metrics& figures) {
  return unitStatus(health.Snapshot().second, figures.Snapshot());
}

}  // namespace

std::string unitStatus(const std::string& health, const metrics::Figures& now) {
  std::string text =
      health + "; " + std::to_string(now.eventsDelivered) + " delivered";
  if (now.lastSuccessfulPollTimeMS <= 0) {
    text += ", no good poll yet";
  } else {
    text += ", last good poll " + UTC(now.lastSuccessfulPollTimeMS);
  }
  const metrics::StuckEvent& stuck = now.stuck;
  if (!stuck.stuck()) return text;
  return text + "; stuck on " + platform::TerminalSafe(stuck.deliveryID) +
         " since " + UTC(stuck.sinceMS) + " (" + std::string(stuck.reason) +
         ")";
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
      // The returned error tests true on failure, so `ready` turns true once a notice with READY=1
      // goes through, and later lines leave it out.
      ready = !platform::Notify(socket, "READY=1\n" + status);
    }
  }
}

}  // namespace tavesk
