#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace tavesk {

// One of the box-wide locks that keep two processes with different state
// directories (a copied settings file) from forwarding the same events
// twice, or from overwriting each other's metrics file.
struct InstanceLock {
  // The lock file in the lock directory, named by a SHA-256 of what it
  // guards, so that no URL shows in a file name.
  std::string path;
  // What it guards, for the error text; no URL, which may hold a secret.
  std::string what;
  // The log record's msg.
  const char* msg;
};

// The locks of one instance: its camera and event type from its recorder to
// its webhook, and its metrics file when it has one.
std::vector<InstanceLock> instanceLocks(const Config& cfg);

// The camera as its lock and its claim tell it apart: its recorder, its ID,
// its event type and its webhook.
std::string cameraKey(const Config& cfg);
// The camera in words, for error texts; no URL, which may hold a secret.
std::string cameraWhat(const Config& cfg);
// "camera-<SHA-256 of the camera's key>" and `extension`: the camera's
// files in the box-wide directories, so that no URL shows in a name.
std::string cameraFileName(const Config& cfg, std::string_view extension);

// `url` as compared for the camera lock: blanks trimmed, the scheme and the
// host in lower case, and trailing slashes of the path dropped.
std::string comparableURL(std::string_view url);

}  // namespace tavesk
