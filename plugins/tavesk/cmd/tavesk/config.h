#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/error.h"

namespace tavesk {

// The settings read once from the environment at start.
struct Config {
  std::string omrikBaseURL;
  std::string omrikToken;
  std::string webhookURL;
  std::string webhookSecret;
  std::string cameraID;
  std::string eventType;
  std::chrono::nanoseconds pollInterval{0};
  std::chrono::nanoseconds lookback{0};
  // The state directory, blanks trimmed, and its cursor file: the unit's
  // (TAVESK_UNIT_STATE_DIR, which the other two may only repeat), else the
  // first directory of STATE_DIRECTORY (set by systemd's StateDirectory=)
  // when it is set, else OMRIK_PLUGIN_STATE_DIR.
  std::string stateDir;
  std::string cursorPath;
  // Standard Webhooks headers as well; off unless asked for.
  bool webhookStandardSignature = false;
  // Their key, decoded from webhookSecret once at start; empty when off.
  std::string webhookStandardKey;
  // The key of the secret being rotated out (WEBHOOK_SECRET_PREVIOUS), which
  // signs beside the current one in the Standard Webhooks headers; empty
  // when none.
  std::string webhookPreviousStandardKey;
  // Extra attempts of a failed request within one cycle; 0: none.
  int retryAttempts = 0;
  // Where the metrics file goes: an absolute path ending in .prom whose
  // directory existed at start. Empty when metrics are off.
  std::string metricsFile;
  // The box-wide directory of the locks that keep a second process from
  // forwarding the same camera or writing the same metrics file.
  std::string lockDir;
  // The box-wide directory where each camera's claim names the one state
  // directory it belongs to; empty: no claims.
  std::string claimDir;
  // What the start should report without stopping, one text each: a state
  // directory setting that was overruled, a secret file others can read.
  std::vector<std::string> warnings;

  // Operating a camera's position.
  // How far behind the present each events query stops, so that an event
  // the recorder publishes up to that late is still delivered in order; 0:
  // up to now.
  std::chrono::milliseconds settle{0};
  // After how many cycles in a row of refusals an event is parked and the
  // camera goes on; 0: never.
  int parkAfterFailures = 0;
  // The parked events' file in the state directory.
  std::string parkedPath;
};

// LOCK_DIR when unset.
extern const char* const kDefaultLockDir;
// CLAIM_DIR when unset, if it exists.
extern const char* const kDefaultClaimDir;

// Reads and checks the settings. On failure *out is empty and the error holds
// one of the configuration messages, with no cause.
platform::Error configFromEnv(
    Config* out, const platform::EnvLookup& env = platform::GetEnv);

}  // namespace tavesk
