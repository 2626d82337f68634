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
#include "sidecar/outcome.h"
#include "sidecar/runtime.h"

namespace exporter {

class PageReader;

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
  friend class PageReader;

  std::string text_;  // null or an array whose elements all decode as Event
  std::int64_t size_ = 0;
};

// One page's query: whom to ask, for which camera, after which cursor.
// The views must outlive the call.
struct EventsQuery {
  sidecar::Runtime Recorder;
  std::string_view CameraID;
  std::string_view EventType;          // blank: all types
  Cursor After;
  std::int64_t ToMS = 0;
  std::int64_t Limit = 0;
};

// One page of events in the recorder's order; *events is empty on error.
// When `outcome` is given, it records how the request ended.
platform::Error fetchEvents(const platform::Context& ctx,
                            const EventsQuery& query, EventPage* events,
                            sidecar::Outcome* outcome = nullptr);

}  // namespace exporter
