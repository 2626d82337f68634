#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools::receiver {

// The webhook body as the receiver reads it.
struct Payload {
  std::string plugin_id;
  std::string camera_id;
  std::string delivery_id;
  std::string event_id;
  std::int64_t time_ms = 0;
  std::int64_t channel = 0;
  std::string event_type;
  bool active = false;
};

// Reads a webhook body strictly, as the sender must write it: one compact
// JSON object (no white space between tokens) with exactly the members
// plugin_id, camera_id and delivery_id (strings) and event, an object with
// exactly id (string), time_ms and channel (integers), event_type (string)
// and active (boolean), each object's members in that order.
platform::Error ParsePayload(std::string_view body, Payload* out);

// True when `json` has no white space outside its strings.
bool IsCompact(std::string_view json);

}  // namespace tools::receiver
