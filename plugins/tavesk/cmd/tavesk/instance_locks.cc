/*
 * Turns a Config into the names of its lock files. URLs are normalized, joined with the other
 * camera parts into a key and hashed; a metrics path has its directory resolved and is then hashed
 * the same way. Nothing here opens or takes a lock: main walks the returned list in order and does
 * that.
 */
#include "instance_locks.h"

#include <stdlib.h>

#include <cctype>
#include <cstdlib>
#include <memory>

#include "platform/hmac.h"
#include "platform/path.h"
#include "platform/text.h"

namespace tavesk {

namespace {

// The metrics file with its directory's symbolic links resolved, so that
// two spellings of one file collide; as given when that fails.
std::string realMetricsPath(const std::string& path) {
  // Only the directory is resolved, so the file itself need not exist yet. realpath allocates the
  // result, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> dir(
      ::realpath(platform::DirPath(path).c_str(), nullptr), &std::free);
  if (!dir) return path;
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, which keeps the whole name.
  return platform::JoinPath(dir.get(), path.substr(path.rfind('/') + 1));
}

// "<kind>-<SHA-256 of kind and key>".
std::string hashedName(const std::string& kind, const std::string& key) {
  std::string hashed = kind;
  hashed.append(1, '\0').append(key);
  return kind + "-" + platform::Sha256Hex(hashed);
}

}  // namespace

std::string comparableURL(std::string_view url) {
  url = platform::TrimSpace(url);
  std::size_t scheme = url.find("://");
  // Without "://" no host is known, so nothing is lowercased: "Not A/" becomes "Not A".
  std::size_t hostEnd = scheme == std::string_view::npos
                            ? 0
                            : url.find_first_of("/?#", scheme + 3);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  std::string out(url.substr(0, hostEnd));
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest = url.substr(hostEnd);
  // Slashes are dropped only before a query or fragment: "/hook/?x=/" becomes "/hook?x=/".
  std::size_t query = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, query);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  out.append(path);
  if (query != std::string_view::npos) out.append(rest.substr(query));
  return out;
}

std::string cameraKey(const Config& cfg) {
  // NUL bytes cannot occur in environment values, so they separate the
  // parts without ambiguity.
  std::string camera = comparableURL(cfg.omrikBaseURL);
  // The ID goes in as it is, so "Front-door" and "front-door" get different locks.
  camera.append(1, '\0').append(cfg.cameraID);
  camera.append(1, '\0').append(platform::TrimSpace(cfg.eventType));
  camera.append(1, '\0').append(comparableURL(cfg.webhookURL));
  return camera;
}

std::string cameraWhat(const Config& cfg) {
  const std::string_view eventType = platform::TrimSpace(cfg.eventType);
  std::string what = "camera " + cfg.cameraID;
  if (!eventType.empty()) what.append(" (").append(eventType).append(")");
  return what + " from the same recorder to the same webhook";
}

std::string cameraFileName(const Config& cfg, std::string_view extension) {
  return hashedName("camera", cameraKey(cfg)) + std::string(extension);
}

std::vector<InstanceLock> instanceLocks(const Config& cfg) {
  std::vector<InstanceLock> locks;
  // main compares msg with "lock camera" to choose between exit status 75 and 78, so the two texts
  // must stay in step.
  locks.push_back({platform::JoinPath(cfg.lockDir, cameraFileName(cfg, ".lock")),
                   cameraWhat(cfg), "lock camera"});
  if (!cfg.metricsFile.empty()) {
    locks.push_back({platform::JoinPath(
                         cfg.lockDir, hashedName("metrics", realMetricsPath(
                                                                cfg.metricsFile)) +
                                          ".lock"),
                     "metrics file " + cfg.metricsFile, "lock metrics file"});
  }
  return locks;
}

}  // namespace tavesk
