#pragma once

// The events query: one page of a camera's events after a cursor, decoded
// one event at a time as the page is walked.

#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/records.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json_reader.h"
#include "platform/json_scanner.h"
#include "sidecar/outcome.h"

namespace exporter {

struct Exporter;

namespace internal {
class pageReader;
}  // namespace internal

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
  friend class internal::pageReader;

  std::string text_;  // null or an array whose elements all decode as Event
  std::int64_t size_ = 0;
};

// The events query URL of `ex` for one page after `cursor`, up to `toMS`.
platform::Error eventsURL(const Exporter& ex, const Cursor& cursor,
                          std::int64_t toMS, std::int64_t limit,
                          std::string* url);

// One page of events in the recorder's order; *events is empty on error.
// When `outcome` is given, it records how the request ended; an answer whose
// body broke off counts as a transport failure.
platform::Error fetchEvents(const platform::Context& ctx, const Exporter& ex,
                            const Cursor& cursor, std::int64_t toMS,
                            std::int64_t limit, EventPage* events,
                            sidecar::Outcome* outcome = nullptr);

namespace internal {

// The page decoding of fetchEvents: collects the first JSON value of an
// events answer while its bytes arrive, checking its syntax on the way, then
// checks that it decodes as a page.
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

}  // namespace internal

}  // namespace exporter
