#pragma once

// The event exporter: the records that cross the wire and the disk, the
// exporter's settings, the events query and the poll cycle.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/json_decode.h"
#include "platform/json_reader.h"
#include "platform/json_scanner.h"
#include "platform/json_writer.h"
#include "platform/ticker.h"
#include "sidecar/outcome.h"
#include "sidecar/runtime.h"

namespace exporter {

// Every payload and every webhook request names the sender with this text.
inline constexpr std::string_view kPluginID = "com.velquor.tavesk";

// One camera event as the recorder returns it and as it travels inside the
// webhook body. Everything else the recorder says about an event is dropped.
struct Event {
  std::string ID;
  std::int64_t TimeMS = 0;
  std::int64_t Channel = 0;
  std::string EventType;
  bool Active = false;
};

// JSON forms of the event (found by argument-dependent lookup from
// platform::json); declared before anything binds an Event.
void WriteJSON(platform::json::Writer& w, const Event& ev);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r, Event* ev);

// One page of the events answer: the checked text of its JSON value and the
// number of events in it. Events are decoded one at a time as the page is
// walked, so a page costs its bytes, not what they would decode to.
class EventPage {
 public:
  std::int64_t size() const { return size_; }

  // Decodes the events of a page one after another, in the page's order.
  class Walk {
   public:
    explicit Walk(const EventPage& page);
    // The next event into *ev; false after the last one.
    bool Next(Event* ev);

   private:
    platform::json::Reader reader_;
    bool inside_ = false;
  };

 private:
  friend class pageReader;

  std::string text_;  // null or an array whose elements all decode as Event
  std::int64_t size_ = 0;
};

// Collects the first JSON value of an events answer while its bytes arrive,
// checking its syntax on the way, then checks that it decodes as a page.
class pageReader {
 public:
  // Takes the next piece of the body; false once the value has ended or
  // cannot be valid JSON, when the rest of the body is not wanted.
  bool feed(std::string_view piece);
  // The body ended, or feed returned false: the page, or why there is none
  // (a syntax error, a wrong JSON type, or `ctx` ended during the check).
  platform::Error finish(const platform::Context& ctx, EventPage* page);

 private:
  platform::json::Scanner scanner_;
  std::string text_;
};

// The JSON body of one webhook request.
struct WebhookPayload {
  std::string PluginID;
  std::string CameraID;
  std::string DeliveryID;
  exporter::Event Event;
};

// The delivery identifier: camera ID, ":", event ID, both as they are. It is
// the same every time one event is delivered, so receivers can use it as an
// idempotency key.
std::string deliveryID(std::string_view cameraID, std::string_view eventID);

// The delivery position that one poll cycle hands to the next. A value: every
// operation returns a new cursor and leaves this one alone.
//
// Invariant: every ID in SeenIDs was delivered with time FromMS.
struct Cursor {
  std::int64_t FromMS = 0;  // 0 means no position is stored
  std::vector<std::string> SeenIDs;

  // The ID delivered last at FromMS, or empty.
  std::string afterID() const;
  // Whether `ev` is covered: older than FromMS, or at FromMS and seen.
  bool alreadyDelivered(const Event& ev) const;
  // The cursor after `ev` was delivered, made from this one (its list is
  // reused, not copied).
  Cursor afterDelivery(const Event& ev) &&;
  // Same position and the same IDs in the same order.
  bool Equal(const Cursor& other) const;
};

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
  std::string CameraID;
  std::string EventType;  // blank: all types
  std::int64_t PageSize = 0;  // out of 1..500: 100
  std::int64_t MaxPagesPerPoll = 0;  // out of 1..100: 10

  // The one HTTP client of the process, shared with the heartbeat task; when
  // absent the process-wide default client is used. Not owned.
  platform::Client* Client = nullptr;

  // How many more times, within one cycle, an events-page request or a
  // delivery that failed in a way worth retrying is sent (0..10); 0: never.
  int RetryAttempts = 0;
  // Where waits between retries are timed and spent; when absent, the steady
  // clock. Not owned.
  platform::TickerClock* Clock = nullptr;
  // Uniform 64-bit values for the jitter of those waits; when absent, a
  // generator per thread.
  std::uint64_t (*Random)() = nullptr;
  // Whole Unix seconds, to read a Retry-After date; when absent, the system
  // clock.
  std::int64_t (*UnixSeconds)() = nullptr;

  // The first blank required field, as its own message.
  platform::Error validate() const;
  // {pageSize, maxPages} with out-of-range values replaced by the defaults.
  std::pair<std::int64_t, std::int64_t> pageBounds() const;

  // The events query URL for one page after `cursor`, up to `toMS`.
  platform::Error eventsURL(const Cursor& cursor, std::int64_t toMS,
                            std::int64_t limit, std::string* url) const;
  // The recorder client for this exporter's settings.
  sidecar::Runtime runtime() const;
  // One page of events in the recorder's order; *events is empty on error.
  // When `outcome` is given, it records how the request ended; an answer
  // whose body broke off counts as a transport failure.
  platform::Error fetchEvents(const platform::Context& ctx,
                              const Cursor& cursor, std::int64_t toMS,
                              std::int64_t limit, EventPage* events,
                              sidecar::Outcome* outcome = nullptr) const;

  // One poll cycle: delivers, in order, every event after `cursor` up to
  // `toMS` that the cursor does not cover, and sets *next to the cursor
  // advanced past the events delivered (also when it fails midway). With
  // RetryAttempts, a page request or a delivery that fails in a way worth
  // retrying is sent again, the same delivery with the same ID and body,
  // before anything after it; a wait between attempts ends the cycle as
  // soon as `ctx` is done.
  platform::Error PollOnce(const platform::Context& ctx, const Cursor& cursor,
                           std::int64_t toMS, Cursor* next) const;
  // Delivers one payload to the webhook; `outcome` as for fetchEvents.
  platform::Error postWebhook(const platform::Context& ctx,
                              const WebhookPayload& payload,
                              sidecar::Outcome* outcome = nullptr) const;
  // Posts one heartbeat to the recorder.
  platform::Error Heartbeat(const platform::Context& ctx, bool ready,
                            std::string_view health) const;
};

// Reads the cursor file; a missing file gives the zero cursor and no error.
// On any error *out is the zero cursor.
platform::Error LoadCursor(std::string_view path, Cursor* out);
// Writes the cursor file atomically through `fs`.
platform::Error SaveCursor(std::string_view path, const Cursor& cursor,
                           platform::FileSystem& fs = *platform::FileSystem::Default());

// JSON forms of the other records.
void WriteJSON(platform::json::Writer& w, const WebhookPayload& p);
void WriteJSON(platform::json::Writer& w, const Cursor& c);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r, Cursor* c);

}  // namespace exporter
