#pragma once

#include <cstdint>
#include <string>

#include "common/address.h"
#include "platform/error.h"
#include "sim/event_store.h"

namespace tools::sim {

struct SimOptions {
  HostPort listen{"127.0.0.1", 8786};
  std::string token;  // empty: no authorization required
  double rate = 0;    // events per second and camera
  EventShape shape;
  double fail_rate = 0;      // share of events queries answered 503
  std::int64_t slow_ms = 0;  // delay before answering the plugin API
  std::int64_t seconds = 0;  // run time; 0 until a signal
  std::uint64_t seed = 0;    // failure injection; 0 random
  bool verbose = false;
};

inline constexpr double kMaxRate = 100000;

// Parses the command line. *help is set when --help was asked for; *usage
// always gets the flag list.
platform::Error ParseSimOptions(int argc, const char* const* argv,
                                SimOptions* out, bool* help,
                                std::string* usage);

}  // namespace tools::sim
