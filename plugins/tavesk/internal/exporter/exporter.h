#pragma once

// The event exporter: its settings, the poll cycle that delivers a camera's
// events to the webhook, and the heartbeat.

#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/observer.h"
#include "exporter/parking.h"
#include "exporter/records.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"

namespace exporter {

// The exporter's settings: built once by the process and copied into every
// operation, never changed afterwards.
struct Exporter {
  std::string OmrikBaseURL;
  std::string OmrikToken;  // may be empty
  std::string WebhookURL;
  std::string WebhookSecret;  // empty: deliveries go out unsigned
  // The Standard Webhooks signing key, decoded from the secret at start;
  // empty: no Standard Webhooks headers.
  std::string WebhookStandardKey;
  // The outgoing secret's key while a secret is rotated: a second Standard
  // Webhooks signature. Empty: one.
  std::string WebhookPreviousStandardKey;
  std::string CameraID;
  std::string EventType;  // blank: all types
  std::int64_t PageSize = 0;  // out of 1..500: 100
  std::int64_t MaxPagesPerPoll = 0;  // out of 1..100: 10

  // The one HTTP client of the process, shared with the heartbeat task; when
  // absent the process-wide default client is used. Not owned.
  platform::Client* Client = nullptr;
  // The one clock of the process, never null: tests put theirs in its
  // place. Not owned.
  platform::Clock* Clock = platform::Clock::Default();
  // How many more times, within one cycle, an events-page request or a
  // delivery that failed in a way worth retrying is sent (0..10); 0: never.
  int RetryAttempts = 0;
  // Uniform 64-bit values for the jitter of the waits between those
  // attempts; when absent, a generator per thread.
  std::uint64_t (*Random)() = nullptr;
  // Told about every poll cycle's requests; when absent nobody is, at no
  // cost. Not owned.
  CycleObserver* Observer = nullptr;
  // Parks events that the webhook keeps refusing, so that the camera goes
  // on; when absent none is ever parked and a refused event ends every
  // cycle. Not owned.
  exporter::Parking* Parking = nullptr;

  // One poll cycle: delivers, in order, every event after `cursor` up to
  // `toMS` that the cursor does not cover, and sets *next to the cursor
  // advanced past the events delivered (also when it fails midway). Fails
  // first, before any request, with the first blank required field
  // ("omrik_base_url is required", then webhook_url, then camera_id). With
  // RetryAttempts, a page request or a delivery that fails in a way worth
  // retrying is sent again, the same delivery with the same ID and body,
  // before anything after it; a wait between attempts, on the clock, ends
  // the cycle as soon as `ctx` is done. Otherwise the cycle ends at the
  // first failure, with its error.
  //
  // With Parking, an event that becomes due for parking waits for the next
  // event of its page that the cursor does not cover (none: the cycle ends
  // with the due event's error). The due event is parked first and that
  // next event delivered only then, so that a full list or a failed append
  // ends the cycle at the due event as without parking: with its error and
  // why it was not parked. When the webhook refuses the next event as well,
  // the due event is taken back off the list and the cycle ends with its
  // error. When it accepts it, the due event is offered once more and stays
  // parked unless the webhook takes it now, and the cursor moves past both;
  // a due event taken then arrives right after the event that followed it:
  // the one case in which two events change places.
  platform::Error PollOnce(const platform::Context& ctx, const Cursor& cursor,
                           std::int64_t toMS, Cursor* next) const;
  // The first event after `cursor` up to `toMS` that the cursor does not
  // cover, from one page of the events query; *found is false when there
  // is none.
  platform::Error FirstUndelivered(const platform::Context& ctx,
                                   const Cursor& cursor, std::int64_t toMS,
                                   Event* ev, bool* found) const;
  // `ev` as the webhook receives it: the payload, its delivery ID, and the
  // body exactly as PostJSON encodes it, which is what a parked copy keeps.
  WebhookPayload PayloadOf(const Event& ev) const;
  // Posts a parked event's body once more under its delivery ID, signed as
  // every delivery and retried as a delivery in a cycle is.
  platform::Error Redeliver(const platform::Context& ctx,
                            const ParkedEvent& parked) const;
  // Posts one heartbeat to the recorder.
  platform::Error Heartbeat(const platform::Context& ctx, bool ready,
                            std::string_view health) const;

};

}  // namespace exporter
