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
  // Deliveries of it that failed, each counted once however often it was
  // retried: the refused deliveries that parked it, then each failed
  // redelivery.
  std::int64_t Attempts = 0;
  std::string LastError;
  // The webhook body exactly as it was sent and signed; a redelivery signs
  // these bytes again.
  std::string Body;

  // One more delivery of it failed, at `nowMS`, with `err`.
  void FailedAgain(const platform::Error& err, std::int64_t nowMS);
};

void WriteJSON(platform::json::Writer& w, const ParkedEvent& p);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r,
              ParkedEvent* p);

// A line of the file that did not decode: what is left of an append that a
// crash cut short, or a line damaged by hand. Such an event was never passed
// by the cursor, so it is tried again; the line itself is kept for the
// operator to read.
struct UnreadableLine {
  std::int64_t line = 0;  // from 1, in the file as it was loaded
  std::string text;       // without its line feed
};

// Where a list ends: what CutParked takes it back to.
struct ParkedMark {
  std::size_t events = 0;
  std::int64_t bytes = 0;
  bool endsMidLine = false;
};

// The parked list as read from its file.
struct ParkedList {
  std::vector<ParkedEvent> events;  // oldest first, each delivery ID once
  // Kept as they are, never deleted by a rewrite.
  std::vector<UnreadableLine> unreadable;
  // Lines dropped at load because their delivery ID came earlier in the
  // file (what a crash between a park and the cursor's save left in a list
  // that did not yet look for repeats); the first keeps its place.
  std::int64_t folded = 0;
  std::int64_t bytes = 0;    // the file's size
  bool endsMidLine = false;  // the file's last byte is not a line feed

  bool Has(std::string_view deliveryID) const;
  ParkedMark End() const { return {events.size(), bytes, endsMidLine}; }
};

// Reads the file at `path`; an absent file is an empty list.
platform::Error LoadParked(std::string_view path, ParkedList* out,
                           platform::FileSystem* fs);

// Appends `ev` to the file at `path` (made if missing) and returns only once
// the line, and a new file's name, are on stable storage; `list` is the
// file's list as loaded and is kept up to date. An event whose delivery ID
// the list already holds is not appended again: success, nothing written,
// when it is the same event (time and body); otherwise a refusal. Refuses,
// writing nothing, when the list would then pass either bound: "parked list
// is full (...)".
platform::Error AppendParked(std::string_view path, const ParkedEvent& ev,
                             ParkedList* list, platform::FileSystem* fs);

// Takes back the appends made to the file at `path` since `list` ended at
// `mark`: cuts the file to that size and flushes it (a file cut to nothing
// is removed). `list` is kept up to date. Only for an append just made: a
// rewrite in between moves the bytes.
platform::Error CutParked(std::string_view path, const ParkedMark& mark,
                          ParkedList* list, platform::FileSystem* fs);

// The file's text for `list`: its unreadable lines as they are, then its
// events, each line ended.
std::string ParkedText(const ParkedList& list);

// Puts ParkedText(list) in place of the file at `path` in one step, durably,
// as the cursor is written.
platform::Error SaveParked(std::string_view path, const ParkedList& list,
                           platform::FileSystem* fs);

// As SaveParked; then `list` describes the new file (its size, and the
// unreadable lines numbered from 1 as they now stand).
platform::Error RewriteParked(std::string_view path, ParkedList* list,
                              platform::FileSystem* fs);

}  // namespace exporter
