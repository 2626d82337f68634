#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/address.h"
#include "platform/error.h"

namespace tools::receiver {

struct ReceiverOptions {
  HostPort listen{"127.0.0.1", 8787};
  std::string path = "/hook";
  // A request passes when it is signed with any of them, as during a
  // secret's rotation; none: signatures are not checked.
  std::vector<std::string> secrets;
  double fail_rate = 0;       // share of good requests answered 500
  std::int64_t delay_ms = 0;  // delay before answering a delivery
  std::int64_t seconds = 0;   // run time; 0 until a signal
  std::uint64_t seed = 0;     // failure injection; 0 random
  bool quiet = false;
  bool per_camera = false;  // a line per camera after the summary
  // Refusals until POST /debug/mend: every delivery with this ID gets 400;
  // the first so many deliveries get 401.
  std::string refuse_id;
  std::string refuse_containing;  // 400 to every delivery ID holding this
  std::int64_t unauthorized_first = 0;
};

// Parses the command line; the secret comes from `env_secret` (the
// WEBHOOK_SECRET variable, null when unset) unless --secret is given, once
// or more. Empty secrets are dropped.
// *help is set when --help was asked for; *usage always gets the flag list.
platform::Error ParseReceiverOptions(int argc, const char* const* argv,
                                     const char* env_secret,
                                     ReceiverOptions* out, bool* help,
                                     std::string* usage);

}  // namespace tools::receiver
