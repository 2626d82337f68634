#pragma once

// The commands of tavesk-ctl on one camera's state directory, which is the
// working directory when they run. Each prints what it did to `out`, its
// failure to `err` (without the program's name) and returns the exit
// status.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/env.h"

namespace tavesk {

// Exit statuses beyond 0.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// EX_TEMPFAIL, as tavesk uses it: a process holds the state directory.
inline constexpr int kExitBusy = 75;

struct CtlCommand {
  std::string stateDir;  // as given, for messages
  std::string name;      // show, rewind, parked, redeliver, drop, skip
  std::string id;        // drop: the delivery ID
  bool all = false;      // drop --all
  std::int64_t toMS = 0;       // rewind
  bool skipForward = false;    // rewind
  bool json = false;           // parked
  // The camera's settings for redeliver and skip, as tavesk reads them.
  platform::EnvLookup settings;
  std::function<std::int64_t()> nowMS;
};

int runCommand(const CtlCommand& c, std::FILE* out, std::FILE* err);

}  // namespace tavesk
