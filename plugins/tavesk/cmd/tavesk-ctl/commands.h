#pragma once

// The commands of tavesk-ctl on one camera's state directory, which is the
// working directory when they run. `show` and `parked` read; the others
// leave a request there for the camera's own process to carry out with its
// own settings, and wait for its outcome. Each command prints what it did
// to `out`, its failure to `err`, and returns the exit status.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/clock.h"
#include "platform/fs.h"

namespace tavesk {

// Exit statuses beyond 0.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// The request waits for the camera's next start: no tavesk runs on the
// directory.
inline constexpr int kExitQueued = 3;
// EX_TEMPFAIL: a running camera has not answered within the wait; the
// request stays and is carried out all the same.
inline constexpr int kExitNoAnswer = 75;

// How long tavesk-ctl waits for a running camera's outcome by default: a
// request is looked for every second, and skip and redeliver then talk to
// the recorder or the webhook.
inline constexpr std::chrono::seconds kOutcomeWait{60};

struct CtlCommand {
  std::string stateDir;  // as given, for messages
  std::string name;      // show, parked, rewind, skip, redeliver, drop
  std::string id;        // drop: the delivery ID
  bool all = false;      // drop --all
  std::int64_t toMS = 0;       // rewind
  bool skipForward = false;    // rewind
  bool json = false;           // parked
  bool noWait = false;         // a request: return once it is queued
};

// What the commands reach the world through.
struct CtlWorld {
  platform::FileSystem* fs;
  platform::Clock* clock;
  // A new request ID: lower-case hexadecimal, unique in practice.
  std::function<std::string()> newRequestID;
  std::chrono::milliseconds outcomeWait = kOutcomeWait;
};

int runCommand(const CtlCommand& c, const CtlWorld& world, std::FILE* out,
               std::FILE* err);

}  // namespace tavesk
