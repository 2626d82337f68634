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
#include "platform/http_client.h"
#include "platform/json.h"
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
  std::string CameraID;
  std::string EventType;  // blank: all types
  std::int64_t PageSize = 0;  // out of 1..500: 100
  std::int64_t MaxPagesPerPoll = 0;  // out of 1..100: 10

  // The one HTTP client of the process, shared with the heartbeat task; when
  // absent the process-wide default client is used. Not owned.
  platform::Client* Client = nullptr;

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
  platform::Error fetchEvents(const platform::Context& ctx,
                              const Cursor& cursor, std::int64_t toMS,
                              std::int64_t limit,
                              std::vector<Event>* events) const;

  // One poll cycle: delivers, in order, every event after `cursor` up to
  // `toMS` that the cursor does not cover, and sets *next to the cursor
  // advanced past the events delivered (also when it fails midway).
  platform::Error PollOnce(const platform::Context& ctx, const Cursor& cursor,
                           std::int64_t toMS, Cursor* next) const;
  // Delivers one payload to the webhook.
  platform::Error postWebhook(const platform::Context& ctx,
                              const WebhookPayload& payload) const;
  // Posts one heartbeat to the recorder.
  platform::Error Heartbeat(const platform::Context& ctx, bool ready,
                            std::string_view health) const;
};

// Reads the cursor file; a missing file gives the zero cursor and no error.
// On any error *out is the zero cursor.
platform::Error LoadCursor(std::string_view path, Cursor* out);
// Writes the cursor file atomically.
platform::Error SaveCursor(std::string_view path, const Cursor& cursor);

// JSON forms (found by argument-dependent lookup from platform::json).
void WriteJSON(platform::json::Writer& w, const Event& ev);
void WriteJSON(platform::json::Writer& w, const WebhookPayload& p);
void WriteJSON(platform::json::Writer& w, const Cursor& c);
void ReadJSON(platform::json::Decoder& d, const platform::json::Value& v, Event* ev);
void ReadJSON(platform::json::Decoder& d, const platform::json::Value& v, Cursor* c);

}  // namespace exporter
