#pragma once

// The records that cross the wire and the disk: the event, the webhook
// payload and the delivery cursor.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/json_decode.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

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

// Reads the cursor file through `fs`; a missing file gives the zero cursor
// and no error. On any error *out is the zero cursor.
platform::Error LoadCursor(std::string_view path, Cursor* out,
                           platform::FileSystem* fs);
// Writes the cursor file atomically through `fs`.
platform::Error SaveCursor(std::string_view path, const Cursor& cursor,
                           platform::FileSystem* fs);

// JSON forms of the other records.
void WriteJSON(platform::json::Writer& w, const WebhookPayload& p);
void WriteJSON(platform::json::Writer& w, const Cursor& c);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r, Cursor* c);

}  // namespace exporter
