#include "exporter/exporter.h"
#include "sidecar/webhook.h"

namespace exporter {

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
    if (platform::Error err = fetchEvents(ctx, *next, toMS, pageSize, &events)) {
      return err;
    }
    for (EventPage::Walk walk(events); walk.Next(&ev);) {
      if (next->alreadyDelivered(ev)) continue;
      WebhookPayload payload{std::string(kPluginID), CameraID,
                             deliveryID(CameraID, ev.ID), ev};
      if (platform::Error err = postWebhook(ctx, payload)) return err;
      *next = std::move(*next).afterDelivery(ev);
    }
    if (events.size() < pageSize) break;
  }
  return platform::Error();
}

platform::Error Exporter::postWebhook(const platform::Context& ctx,
                                      const WebhookPayload& payload) const {
  sidecar::Webhook hook{Client, WebhookURL, WebhookSecret,
                        std::string(kPluginID), WebhookStandardKey};
  return hook.PostJSON(ctx, payload.DeliveryID, payload);
}

platform::Error Exporter::Heartbeat(const platform::Context& ctx, bool ready,
                                    std::string_view health) const {
  return runtime().Heartbeat(ctx, ready, health);
}

}  // namespace exporter
