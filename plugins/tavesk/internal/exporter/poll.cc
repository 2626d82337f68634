#include <chrono>

#include "exporter/exporter.h"
#include "exporter/retry.h"
#include "sidecar/webhook.h"

namespace exporter {

namespace {

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs `attempt` (a callable taking a sidecar::Outcome*) once, and again
// while it fails in a way worth retrying and `ex` allows more retries,
// waiting between attempts on the exporter's clock. Returns the last
// attempt's error; a wait that `ctx` ends returns it at once. No attempt
// logs: the caller sees only the final outcome.
template <class Attempt>
platform::Error withRetries(const Exporter& ex, const platform::Context& ctx,
                            const Attempt& attempt) {
  sidecar::Outcome outcome;
  platform::Error err = attempt(&outcome);
  for (int k = 1; err && k <= ex.RetryAttempts && worthRetrying(outcome);
       ++k) {
    platform::TickerClock* clock =
        ex.Clock != nullptr ? ex.Clock : platform::TickerClock::Default();
    const std::int64_t nowUnix =
        ex.UnixSeconds != nullptr ? ex.UnixSeconds() : SystemUnixSeconds();
    const std::uint64_t random =
        ex.Random != nullptr ? ex.Random() : threadRandom();
    const platform::SteadyClock::duration wait =
        retryWait(k, outcome, nowUnix, random);
    if (ctx.Done() || clock->WaitUntil(ctx, clock->Now() + wait)) break;
    err = attempt(&outcome);
  }
  return err;
}

}  // namespace

platform::Error Exporter::PollOnce(const platform::Context& ctx,
                                   const Cursor& cursor, std::int64_t toMS,
                                   Cursor* next) const {
  *next = cursor;
  if (platform::Error err = validate()) return err;
  const auto [pageSize, maxPages] = pageBounds();

  EventPage events;
  Event ev;
  for (std::int64_t page = 0; page < maxPages; ++page) {
    // Each page starts where the deliveries so far have left the cursor.
    if (platform::Error err =
            withRetries(*this, ctx, [&](sidecar::Outcome* outcome) {
              return fetchEvents(ctx, *next, toMS, pageSize, &events, outcome);
            })) {
      return err;
    }
    for (EventPage::Walk walk(events); walk.Next(&ev);) {
      if (next->alreadyDelivered(ev)) continue;
      WebhookPayload payload{std::string(kPluginID), CameraID,
                             deliveryID(CameraID, ev.ID), ev};
      if (platform::Error err =
              withRetries(*this, ctx, [&](sidecar::Outcome* outcome) {
                return postWebhook(ctx, payload, outcome);
              })) {
        return err;
      }
      *next = std::move(*next).afterDelivery(ev);
    }
    if (events.size() < pageSize) break;
  }
  return platform::Error();
}

platform::Error Exporter::postWebhook(const platform::Context& ctx,
                                      const WebhookPayload& payload,
                                      sidecar::Outcome* outcome) const {
  sidecar::Webhook hook{Client, WebhookURL, WebhookSecret,
                        std::string(kPluginID), WebhookStandardKey};
  return hook.PostJSON(ctx, payload.DeliveryID, payload, outcome);
}

platform::Error Exporter::Heartbeat(const platform::Context& ctx, bool ready,
                                    std::string_view health) const {
  return runtime().Heartbeat(ctx, ready, health);
}

}  // namespace exporter
