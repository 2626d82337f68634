#pragma once

#include <string>
#include <string_view>

#include "exporter/events.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/json_scanner.h"

namespace exporter {

// The page decoding of fetchEvents: collects the first JSON value of an
// events answer while its bytes arrive, checking its syntax on the way, then
// checks that it decodes as a page.
class PageReader {
 public:
  // Takes the next piece of the body; false once the value has ended or
  // cannot be valid JSON, when the rest of the body is not wanted.
  bool Feed(std::string_view piece);
  // The body ended, or Feed returned false: the page, or why there is none
  // (a syntax error, a wrong JSON type, or `ctx` ended during the check).
  platform::Error Finish(const platform::Context& ctx, EventPage* page);

 private:
  platform::json::Scanner scanner_;
  std::string text_;
};

}  // namespace exporter
