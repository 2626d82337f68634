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

// One page of events after `query.After`, with retries.
platform::Error fetchPage(const Exporter& ex, const platform::Context& ctx,
                          const EventsQuery& query, EventPage* events) {
  sidecar::Outcome outcome;
  return withRetries(
      ex, ctx, CycleRequest::kEvents,
      [&](sidecar::Outcome* out) {
        return fetchEvents(ctx, query, events, out);
      },
      &outcome);
}

// Delivers `payload` to the webhook, with retries, and tells the observer
// how it ended. A delivery cut short by the cycle's context ending (a stop)
// is no failure of the webhook's and is not told.
platform::Error deliver(const Exporter& ex, const platform::Context& ctx,
                        const WebhookPayload& payload,
                        sidecar::Outcome* outcome) {
  platform::Error err = withRetries(
      ex, ctx, CycleRequest::kWebhook,
      [&](sidecar::Outcome* out) {
        return postWebhook(ctx, ex, payload, out);
      },
      outcome);
  if (ex.Observer == nullptr) return err;
  if (!err) {
    ex.Observer->Delivered(payload.Event);
  } else if (outcome->kind != sidecar::Outcome::Kind::kTransport ||
             !ctx.Done()) {
    ex.Observer->DeliveryFailed(payload, outcome->kind);
  }
  return err;
}

// Tells the exporter's Parking that the delivery of `payload` failed as
// `how`; true when the event is now due for parking.
bool refused(const Exporter& ex, const WebhookPayload& payload,
             const sidecar::Outcome& how, const platform::Error& err) {
  // The body as PostJSON encodes it, so the parked copy is what was sent.
  const std::string body = platform::json::Marshal(payload);
  const std::int64_t nowMS = platform::UnixMS(ex.Clock->WallNow());
  return ex.Parking->Refused(payload.Event, payload.DeliveryID, body, how, err,
                             nowMS);
}

// An event due for parking, with the error of its delivery, while the
// cycle looks for the event after it.
struct Due {
  WebhookPayload payload;
  platform::Error err;
};

// `payload`, the event after the due one, proves that the webhook works.
// The due event is parked first, so that a full list or a failed append
// stops the camera at it before anything after it goes out. When the
// webhook takes the probe, the due event is offered once more, so that a
// webhook which has only now begun to accept takes it after all; either
// way the cursor moves past both.
platform::Error probe(const Exporter& ex, const platform::Context& ctx,
                      const WebhookPayload& payload, Due due, Cursor* next) {
  exporter::Parking& parking = *ex.Parking;
  if (platform::Error err = parking.ParkDue()) {
    return platform::Error::WithCause(
        due.err.message() + "; not parked: " + err.message(), due.err);
  }
  sidecar::Outcome outcome;
  if (platform::Error err = deliver(ex, ctx, payload, &outcome)) {
    // The webhook may refuse everything: nothing stays parked.
    if (platform::Error undo = parking.UnparkDue()) {
      return platform::Error::WithCause(
          due.err.message() + "; still parked: " + undo.message(), due.err);
    }
    return due.err;
  }
  const bool taken = !deliver(ex, ctx, due.payload, &outcome);
  *next = std::move(*next)
              .afterDelivery(due.payload.Event)
              .afterDelivery(payload.Event);
  if (!taken) {
    parking.KeepDue();
    return platform::Error();
  }
  platform::Error undo = parking.UnparkDue();
  parking.Delivered();
  return undo;
}

// Delivers `ev`, the next event that `next` does not cover, and moves
// `next` past it; or, when it is refused and now due for parking, keeps it
// in *due for the event after it. An error ends the cycle.
platform::Error take(const Exporter& ex, const platform::Context& ctx,
                     const Event& ev, Cursor* next, std::optional<Due>* due) {
  WebhookPayload payload = ex.PayloadOf(ev);
  if (*due) {
    Due waiting = std::move(**due);
    due->reset();
    return probe(ex, ctx, payload, std::move(waiting), next);
  }
  sidecar::Outcome outcome;
  if (platform::Error err = deliver(ex, ctx, payload, &outcome)) {
    if (ex.Parking == nullptr || !refused(ex, payload, outcome, err)) {
      return err;
    }
    *due = Due{std::move(payload), std::move(err)};
    return platform::Error();
  }
  if (ex.Parking != nullptr) ex.Parking->Delivered();
  *next = std::move(*next).afterDelivery(ev);
  return platform::Error();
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
  std::optional<Due> due;
  for (std::int64_t page = 0; page < maxPages; ++page) {
    // Each page starts where the deliveries so far have left the cursor.
    query.After = *next;
    if (platform::Error err = fetchPage(*this, ctx, query, &events)) return err;
    for (EventPage::Walk walk(events); walk.Next(&ev);) {
      if (next->alreadyDelivered(ev)) continue;
      if (platform::Error err = take(*this, ctx, ev, next, &due)) return err;
    }
    // Nothing after the due event in this page: the next page would start
    // with it again.
    if (due) return due->err;
    if (events.size() < pageSize) return platform::Error();
  }
  if (Observer != nullptr) Observer->MoreWaiting();
  return platform::Error();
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
  if (platform::Error err = fetchPage(*this, ctx, query, &page)) return err;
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
