#pragma once

// Events set aside because the webhook would never take them, so that the
// camera goes on: the parked list, one JSON object a line, oldest first.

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

// The list holds at most this many events and this many bytes; beyond
// either nothing more is parked.
inline constexpr std::int64_t kMaxParkedEvents = 10'000;
inline constexpr std::int64_t kMaxParkedBytes = std::int64_t{64} << 20;

// One parked event. Times are Unix milliseconds.
struct ParkedEvent {
  std::string DeliveryID;
  std::int64_t TimeMS = 0;  // the event's own time
  std::int64_t FirstFailureMS = 0;
  std::int64_t LastFailureMS = 0;
  std::int64_t Attempts = 0;  // requests that failed, retries included
  std::string LastError;
  // The webhook body exactly as it was sent and signed; a redelivery signs
  // these bytes again.
  std::string Body;

  // One more request for it failed, at `nowMS`, with `err`.
  void FailedAgain(const platform::Error& err, std::int64_t nowMS);
};

void WriteJSON(platform::json::Writer& w, const ParkedEvent& p);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r,
              ParkedEvent* p);

// A line of the list that did not decode, kept as it is.
struct UnreadableLine {
  std::int64_t line = 0;  // 1-based, in the file as read
  std::string text;
};

// The parked list as read from its file.
struct ParkedList {
  std::vector<ParkedEvent> events;
  std::int64_t bytes = 0;  // the file's size
  // Lines that did not decode: what is left of an append that a crash cut
  // short. Such an event was never passed by the cursor, so it is tried
  // again; the line is skipped.
  std::vector<UnreadableLine> unreadable;
  bool endsMidLine = false;  // the file's last byte is not a line feed
};

// Reads the file at `path`; an absent file is an empty list.
platform::Error LoadParked(std::string_view path, ParkedList* out,
                           platform::FileSystem* fs);

// Appends `ev` to the file at `path` (made if missing) and returns only once
// the line, and a new file's name, are on stable storage; `list` is the
// file's list as loaded and is kept up to date. Refuses, writing nothing,
// when the list would then pass either bound: "parked list is full (...)".
platform::Error AppendParked(std::string_view path, const ParkedEvent& ev,
                             ParkedList* list, platform::FileSystem* fs);

// Puts `events` in place of the file at `path` in one step, as the cursor
// is written.
platform::Error SaveParked(std::string_view path,
                           const std::vector<ParkedEvent>& events,
                           platform::FileSystem* fs);

}  // namespace exporter
