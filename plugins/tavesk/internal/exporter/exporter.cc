#include "exporter/exporter.h"

#include <chrono>
#include <optional>
#include <utility>

#include "exporter/events.h"
#include "exporter/retry.h"
#include "platform/text.h"
#include "sidecar/runtime.h"
#include "sidecar/webhook.h"

namespace exporter {

namespace {

// The first blank required field, as its own message.
platform::Error validate(const Exporter& ex) {
  if (platform::IsBlank(ex.OmrikBaseURL)) {
    return platform::Error::Msg("omrik_base_url is required");
  }
  if (platform::IsBlank(ex.WebhookURL)) {
    return platform::Error::Msg("webhook_url is required");
  }
  if (platform::IsBlank(ex.CameraID)) {
    return platform::Error::Msg("camera_id is required");
  }
  return platform::Error();
}

// {pageSize, maxPages} with out-of-range values replaced by the defaults.
std::pair<std::int64_t, std::int64_t> pageBounds(const Exporter& ex) {
  const std::int64_t pageSize =
      ex.PageSize >= 1 && ex.PageSize <= 500 ? ex.PageSize : 100;
  const std::int64_t maxPages =
      ex.MaxPagesPerPoll >= 1 && ex.MaxPagesPerPoll <= 100 ? ex.MaxPagesPerPoll
                                                           : 10;
  return {pageSize, maxPages};
}

// The webhook as the exporter's settings describe it.
sidecar::Webhook webhookOf(const Exporter& ex) {
  return sidecar::Webhook{.Client = ex.Client,
                          .URL = ex.WebhookURL,
                          .Secret = ex.WebhookSecret,
                          .PluginID = std::string(kPluginID),
                          .StandardKey = ex.WebhookStandardKey,
                          .PreviousStandardKey = ex.WebhookPreviousStandardKey,
                          .Clock = ex.Clock};
}

// Delivers one payload to the webhook; `outcome` as for fetchEvents.
platform::Error postWebhook(const platform::Context& ctx, const Exporter& ex,
                            const WebhookPayload& payload,
                            sidecar::Outcome* outcome) {
  return webhookOf(ex).PostJSON(ctx, payload.DeliveryID, payload, outcome);
}

// Runs `attempt` (a callable taking a sidecar::Outcome*) once, timed on the
// exporter's clock for its observer when there is one and the request went
// out.
template <class Attempt>
platform::Error observed(const Exporter& ex, CycleRequest request,
                         const Attempt& attempt, sidecar::Outcome* outcome) {
  if (ex.Observer == nullptr) return attempt(outcome);
  platform::Clock& clock = *ex.Clock;
  const platform::SteadyClock::time_point start = clock.Now();
  platform::Error err = attempt(outcome);
  if (outcome->kind != sidecar::Outcome::Kind::kNotSent) {
    ex.Observer->RequestTimed(request, clock.Now() - start);
  }
  return err;
}

// Runs `attempt` (a callable taking a sidecar::Outcome*) once, and again
// while it fails in a way worth retrying and `ex` allows more retries,
// waiting between attempts on the exporter's clock. Returns the last
// attempt's error, and in *last how it ended; a wait that `ctx` ends
// returns it at once. No attempt logs: the caller sees only the final
// outcome. The observer, when there is one, hears of each attempt that went
// out and of each retry.
template <class Attempt>
platform::Error withRetries(const Exporter& ex, const platform::Context& ctx,
                            CycleRequest request, const Attempt& attempt,
                            sidecar::Outcome* last) {
  sidecar::Outcome& outcome = *last;
  platform::Error err = observed(ex, request, attempt, &outcome);
  for (int k = 1; err && k <= ex.RetryAttempts && worthRetrying(outcome);
       ++k) {
    platform::Clock& clock = *ex.Clock;
    const std::int64_t nowUnix = platform::UnixSeconds(clock.WallNow());
    const std::uint64_t random =
        ex.Random != nullptr ? ex.Random() : threadRandom();
    const platform::SteadyClock::duration wait =
        retryWait(k, outcome, nowUnix, random);
    if (ctx.Done() || clock.WaitUntil(ctx, clock.Now() + wait)) break;
    if (ex.Observer != nullptr) ex.Observer->Retrying(request);
    err = observed(ex, request, attempt, &outcome);
  }
  return err;
}

}  // namespace

platform::Error Exporter::PollOnce(const platform::Context& ctx,
                                   const Cursor& cursor, std::int64_t toMS,
                                   Cursor* next) const {
  *next = cursor;
  if (platform::Error err = validate(*this)) return err;
  const auto [pageSize, maxPages] = pageBounds(*this);

  EventsQuery query{.Recorder = {Client, OmrikBaseURL, OmrikToken},
                    .CameraID = CameraID,
                    .EventType = EventType,
                    .After = {},
                    .ToMS = toMS,
                    .Limit = pageSize};
  EventPage events;
  Event ev;
  sidecar::Outcome outcome;
  // An event due for parking, while the event after it proves the webhook.
  std::optional<WebhookPayload> due;
  platform::Error dueErr;
  for (std::int64_t page = 0; page < maxPages; ++page) {
    query.After = *next;
    // Each page starts where the deliveries so far have left the cursor.
    if (platform::Error err = withRetries(
            *this, ctx, CycleRequest::kEvents,
            [&](sidecar::Outcome* out) {
              return fetchEvents(ctx, query, &events, out);
            },
            &outcome)) {
      return err;
    }
    for (EventPage::Walk walk(events); walk.Next(&ev);) {
      if (next->alreadyDelivered(ev)) continue;
      WebhookPayload payload = PayloadOf(ev);
      if (platform::Error err = withRetries(
              *this, ctx, CycleRequest::kWebhook,
              [&](sidecar::Outcome* out) {
                return postWebhook(ctx, *this, payload, out);
              },
              &outcome)) {
        const bool stopped =
            outcome.kind == sidecar::Outcome::Kind::kTransport && ctx.Done();
        if (Observer != nullptr && !stopped) {
          Observer->DeliveryFailed(payload, outcome.kind);
        }
        if (due) return dueErr;
        if (Parking == nullptr || !refused(payload, outcome, err)) return err;
        due = std::move(payload);
        dueErr = std::move(err);
        continue;
      }
      if (Observer != nullptr) Observer->Delivered(ev);
      if (due) {
        // The webhook works. The due event is offered once more, so that a
        // webhook which has only now begun to accept takes it after all;
        // refused again, it is parked.
        if (platform::Error err = withRetries(
                *this, ctx, CycleRequest::kWebhook,
                [&](sidecar::Outcome* out) {
                  return postWebhook(ctx, *this, *due, out);
                },
                &outcome)) {
          if (Observer != nullptr) Observer->DeliveryFailed(*due, outcome.kind);
          if (worthRetrying(outcome)) return err;
          if (platform::Error parkErr = Parking->ParkDue()) {
            return platform::Error::Wrap("park", parkErr);
          }
        } else {
          if (Observer != nullptr) Observer->Delivered(due->Event);
          Parking->Delivered();
        }
        *next = std::move(*next).afterDelivery(due->Event);
        due.reset();
      } else if (Parking != nullptr) {
        Parking->Delivered();
      }
      *next = std::move(*next).afterDelivery(ev);
    }
    // Nothing after the due event in this page: the next page would start
    // with it again.
    if (due) return dueErr;
    if (events.size() < pageSize) return platform::Error();
  }
  if (Observer != nullptr) Observer->MoreWaiting();
  return platform::Error();
}

bool Exporter::refused(const WebhookPayload& payload,
                       const sidecar::Outcome& how,
                       const platform::Error& err) const {
  // The body as PostJSON encodes it, so the parked copy is what was sent.
  const std::string body = platform::json::Marshal(payload);
  const std::int64_t nowMS =
      platform::UnixMS(Clock->WallNow());
  return Parking->Refused(payload.Event, payload.DeliveryID, body, how, err,
                          nowMS);
}

platform::Error Exporter::FirstUndelivered(const platform::Context& ctx,
                                           const Cursor& cursor,
                                           std::int64_t toMS, Event* ev,
                                           bool* found) const {
  *found = false;
  if (platform::Error err = validate(*this)) return err;
  const EventsQuery query{.Recorder = {Client, OmrikBaseURL, OmrikToken},
                          .CameraID = CameraID,
                          .EventType = EventType,
                          .After = cursor,
                          .ToMS = toMS,
                          .Limit = pageBounds(*this).first};
  EventPage page;
  sidecar::Outcome outcome;
  if (platform::Error err = withRetries(
          *this, ctx, CycleRequest::kEvents,
          [&](sidecar::Outcome* out) {
            return fetchEvents(ctx, query, &page, out);
          },
          &outcome)) {
    return err;
  }
  for (EventPage::Walk walk(page); walk.Next(ev);) {
    if (!cursor.alreadyDelivered(*ev)) {
      *found = true;
      return platform::Error();
    }
  }
  return platform::Error();
}

WebhookPayload Exporter::PayloadOf(const Event& ev) const {
  return WebhookPayload{std::string(kPluginID), CameraID,
                        deliveryID(CameraID, ev.ID), ev};
}

platform::Error Exporter::Redeliver(const platform::Context& ctx,
                                    const ParkedEvent& parked) const {
  sidecar::Outcome outcome;
  return withRetries(
      *this, ctx, CycleRequest::kWebhook,
      [&](sidecar::Outcome* out) {
        return webhookOf(*this).PostBody(ctx, parked.DeliveryID, parked.Body,
                                         out);
      },
      &outcome);
}

platform::Error Exporter::Heartbeat(const platform::Context& ctx, bool ready,
                                    std::string_view health) const {
  const sidecar::Runtime recorder{Client, OmrikBaseURL, OmrikToken};
  return recorder.Heartbeat(ctx, ready, health);
}

}  // namespace exporter
