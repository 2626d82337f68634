#pragma once

// A record of one number, for tests: the JSON writer refuses it unless the
// number is finite, which is how a test makes encoding fail.

#include "platform/json_writer.h"

namespace platform::test_support {

struct Reading {
  double value = 0;
};

inline void WriteJSON(json::Writer& w, const Reading& r) {
  w.BeginObject();
  w.Key("value");
  w.Double(r.value);
  w.EndObject();
}

}  // namespace platform::test_support
