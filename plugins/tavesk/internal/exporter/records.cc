/*
 * Keeps the delivery position and turns events, webhook bodies and cursors into JSON and back.
 * LoadCursor yields the stored position, alreadyDelivered tests events against it, afterDelivery
 * advances it, and SaveCursor puts the result back on disk. The keys written here are the same
 * ones the ReadJSON functions bind, so the two sides have to change together.
 */
#include "exporter/records.h"

#include <algorithm>

#include "sidecar/statefile.h"

namespace exporter {

namespace json = platform::json;

std::string deliveryID(std::string_view cameraID, std::string_view eventID) {
  return std::string(cameraID).append(":").append(eventID);
}

std::string Cursor::afterID() const {
  return SeenIDs.empty() ? std::string() : SeenIDs.back();
}

bool Cursor::alreadyDelivered(const Event& ev) const {
  // Time alone decides except at FromMS itself, where several events can share the millisecond and
  // the IDs tell them apart. With {1000, {"a"}}, z at 999 is covered, while b at 1000 and a at
  // 1001 are not.
  if (ev.TimeMS < FromMS) return true;
  if (ev.TimeMS > FromMS) return false;
  return std::find(SeenIDs.begin(), SeenIDs.end(), ev.ID) != SeenIDs.end();
}

// `ev` must not be older than FromMS: its ID would be listed under the later time and break the
// invariant.
Cursor Cursor::afterDelivery(const Event& ev) && {
  if (FromMS < ev.TimeMS) {
    FromMS = ev.TimeMS;
    SeenIDs.clear();
  }
  SeenIDs.push_back(ev.ID);
  return std::move(*this);
}

bool Cursor::Equal(const Cursor& other) const {
  return FromMS == other.FromMS && SeenIDs == other.SeenIDs;
}

platform::Error LoadCursor(std::string_view path, Cursor* out,
                           platform::FileSystem* fs) {
  *out = Cursor();
  // Decoding goes into a local, so a file that fails halfway leaves *out at the zero cursor.
  Cursor read;
  bool found = false;
  if (platform::Error err = sidecar::LoadJSON(path, "cursor", &read, &found, fs)) {
    return err;
  }
  if (!found) return platform::Error();
  if (read.FromMS < 0) {
    return platform::Error::Msg("decode cursor: from_ms must be non-negative");
  }
  *out = std::move(read);
  return platform::Error();
}

platform::Error SaveCursor(std::string_view path, const Cursor& cursor,
                           platform::FileSystem* fs) {
  return sidecar::SaveJSONAtomic(path, "cursor", cursor, fs);
}

void WriteJSON(json::Writer& w, const Event& ev) {
  w.BeginObject();
  w.Key("id");
  w.String(ev.ID);
  w.Key("time_ms");
  w.Int(ev.TimeMS);
  w.Key("channel");
  w.Int(ev.Channel);
  w.Key("event_type");
  w.String(ev.EventType);
  w.Key("active");
  w.Bool(ev.Active);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const WebhookPayload& p) {
  w.BeginObject();
  w.Key("plugin_id");
  w.String(p.PluginID);
  w.Key("camera_id");
  w.String(p.CameraID);
  w.Key("delivery_id");
  w.String(p.DeliveryID);
  w.Key("event");
  WriteJSON(w, p.Event);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Cursor& c) {
  w.BeginObject();
  w.Key("from_ms");
  w.Int(c.FromMS);
  // An empty list drops its key, so {500, {}} becomes {"from_ms":500}; reading that back leaves
  // the list empty.
  if (!c.SeenIDs.empty()) {
    w.Key("seen_ids");
    w.BeginArray();
    for (const std::string& id : c.SeenIDs) w.String(id);
    w.EndArray();
  }
  w.EndObject();
}

void ReadJSON(json::Decoder& d, json::Reader& r, Event* ev) {
  d.Object(r, "event",
           {{"id", &ev->ID},
            {"time_ms", &ev->TimeMS},
            {"channel", &ev->Channel},
            {"event_type", &ev->EventType},
            {"active", &ev->Active}});
}

void ReadJSON(json::Decoder& d, json::Reader& r, Cursor* c) {
  d.Object(r, "cursor", {{"from_ms", &c->FromMS}, {"seen_ids", &c->SeenIDs}});
}

}  // namespace exporter
