#include "config.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "exporter/requests.h"
#include "exporter/retry.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/small_file.h"
#include "platform/text.h"
#include "sidecar/standard_webhooks.h"

namespace tavesk {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// The most whole seconds a signed 64-bit nanosecond count can hold. A larger
// setting is capped here rather than wrapped into a negative or zero
// interval.
constexpr std::int64_t kMaxSeconds = INT64_MAX / kNanosPerSecond;
// A day behind is already more latency than any camera event is worth.
constexpr std::int64_t kMaxSettleSeconds = 86400;
constexpr std::int64_t kMaxParkAfterFailures = 1000;

std::chrono::nanoseconds Seconds(std::int64_t s) {
  if (s > kMaxSeconds) s = kMaxSeconds;
  return std::chrono::nanoseconds(s * kNanosPerSecond);
}

// Integer settings unbounded above.
constexpr std::int64_t kNoMax = INT64_MAX;

// The range as the settings' messages name it.
std::string rangeText(std::int64_t min, std::int64_t max) {
  if (max == kNoMax && min == 0) return "a non-negative integer";
  if (max == kNoMax && min == 1) return "a positive integer";
  return "an integer from " + std::to_string(min) + " to " +
         std::to_string(max);
}

// The integer setting `name`, from `min` to `max`, into *out; unset leaves
// *out as it is.
platform::Error intSetting(const platform::EnvLookup& env, const char* name,
                           std::int64_t min, std::int64_t max,
                           std::int64_t* out) {
  std::string raw = env(name);
  if (raw.empty()) return platform::Error();
  std::optional<std::int64_t> n = platform::ParseInt64(raw);
  if (!n || *n < min || *n > max) {
    return platform::Error::Msg(std::string(name) + " must be " +
                                rangeText(min, max));
  }
  *out = *n;
  return platform::Error();
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An absolute path to a file named <something>.prom, the only names the
// textfile collector reads, in a directory that exists.
platform::Error checkMetricsFile(const std::string& path) {
  constexpr std::string_view kSuffix = ".prom";
  std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
  if (path.empty() || path.front() != '/' || name.size() <= kSuffix.size() ||
      !name.ends_with(kSuffix)) {
    return platform::Error::Msg(
        "METRICS_FILE must be an absolute path ending in .prom");
  }
  std::string dir = platform::DirPath(path);
  if (!isDir(dir)) {
    return platform::Error::Msg("METRICS_FILE: directory " + dir +
                                " does not exist");
  }
  return platform::Error();
}

// The state directory. Under the packaged unit, TAVESK_UNIT_STATE_DIR, which
// its ExecStart line sets where no env file reaches: an env file overrides
// even systemd's own STATE_DIRECTORY, and a state directory moved that way
// starts the camera over from nothing, so either setting that names
// another directory is *err. Otherwise systemd's, for a unit with
// StateDirectory=, else OMRIK_PLUGIN_STATE_DIR. All blanks-trimmed. When the
// last two are set and differ, *warning says which one is ignored.
std::string stateDirFrom(const platform::EnvLookup& env, std::string* warning,
                         platform::Error* err) {
  std::string own = env("OMRIK_PLUGIN_STATE_DIR");
  std::string_view given = platform::TrimSpace(own);
  std::string units = env("STATE_DIRECTORY");
  std::string_view first = platform::TrimSpace(
      std::string_view(units).substr(0, units.find(':')));
  std::string unitsOwn = env("TAVESK_UNIT_STATE_DIR");
  std::string_view unit = platform::TrimSpace(unitsOwn);
  if (!unit.empty()) {
    const std::pair<const char*, std::string_view> others[] = {
        {"STATE_DIRECTORY", first}, {"OMRIK_PLUGIN_STATE_DIR", given}};
    for (const auto& [name, dir] : others) {
      if (!dir.empty() && platform::CleanPath(dir) != platform::CleanPath(unit)) {
        *err = platform::Error::Msg(
            std::string(name) + "=" + std::string(dir) +
            " cannot move the unit's state directory " + std::string(unit) +
            ": remove it from the env file");
        break;
      }
    }
    return std::string(unit);
  }
  if (first.empty()) return std::string(given);
  if (!given.empty() && platform::CleanPath(given) != platform::CleanPath(first)) {
    *warning = "OMRIK_PLUGIN_STATE_DIR=" + std::string(given) +
               " is ignored: the state directory is STATE_DIRECTORY, " +
               std::string(first);
  }
  return std::string(first);
}

// CLAIM_DIR, which must exist; unset, the default where it exists (the
// package makes it), and no claims where it does not.
platform::Error claimDirFrom(const platform::EnvLookup& env, Config* c) {
  c->claimDir = env("CLAIM_DIR");
  if (c->claimDir.empty()) {
    if (isDir(kDefaultClaimDir)) c->claimDir = kDefaultClaimDir;
    return platform::Error();
  }
  if (!isDir(c->claimDir)) {
    return platform::Error::Msg("CLAIM_DIR: directory " + c->claimDir +
                                " does not exist");
  }
  return platform::Error();
}

// A secret file holds a key or a token, never more than this.
constexpr std::size_t kMaxSecretFileBytes = 4096;

// The secret in a file's content: one line end at the end (LF or CRLF, as
// editors and echo write it) is not part of it. Any other white space
// around it, or nothing at all, is refused: it would only show later as
// refused or unsigned deliveries. The texts never hold the secret.
platform::Error secretInFile(const std::string& path, std::string* secret) {
  if (secret->ends_with("\r\n")) {
    secret->resize(secret->size() - 2);
  } else if (secret->ends_with('\n')) {
    secret->pop_back();
  }
  if (secret->empty()) {
    return platform::Error::Msg(path + " holds no secret");
  }
  if (platform::TrimSpace(*secret).size() != secret->size()) {
    return platform::Error::Msg(path +
                                " has white space before or after the secret");
  }
  return platform::Error();
}

// A secret given as `name` or in the file named by `name`_FILE. Both set is
// an error. A file that others than its owner may read gives a warning.
platform::Error secretFrom(const platform::EnvLookup& env, const std::string& name,
                           std::string* secret,
                           std::vector<std::string>* warnings) {
  const std::string fileName = name + "_FILE";
  std::string path = env(fileName.c_str());
  if (path.empty()) return platform::Error();
  if (!secret->empty()) {
    return platform::Error::Msg("set " + name + " or " + fileName + ", not both");
  }
  std::uint32_t mode = 0;
  platform::Error err =
      platform::ReadSmallFile(path, kMaxSecretFileBytes, secret, &mode);
  if (!err) err = secretInFile(path, secret);
  if (err) {
    secret->clear();
    return platform::Error::Msg(fileName + ": " + err.message());
  }
  if ((mode & 0044) != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    warnings->push_back(fileName + ": " + path +
                        " can be read by others than its owner (mode " + text +
                        ")");
  }
  return platform::Error();
}

// The secret being rotated out, WEBHOOK_SECRET_PREVIOUS or its file: a
// second signature in webhook-signature, the only header that holds several,
// so that a receiver still on it accepts every delivery until it has the
// new one.
platform::Error previousSecret(const platform::EnvLookup& env, Config* c) {
  std::string previous = env("WEBHOOK_SECRET_PREVIOUS");
  if (platform::Error err = secretFrom(env, "WEBHOOK_SECRET_PREVIOUS",
                                       &previous, &c->warnings)) {
    return err;
  }
  if (previous.empty()) return platform::Error();
  if (!c->webhookStandardSignature) {
    return platform::Error::Msg(
        "WEBHOOK_SECRET_PREVIOUS needs WEBHOOK_STANDARD_SIGNATURE");
  }
  std::optional<std::string> key = sidecar::StandardWebhookKey(previous);
  if (!key) {
    return platform::Error::Msg(
        "WEBHOOK_SECRET_PREVIOUS must be whsec_ followed by Base64");
  }
  c->webhookPreviousStandardKey = std::move(*key);
  return platform::Error();
}

// The settings for operating a camera's position: the settle window and
// parking.
platform::Error operatorSettings(const platform::EnvLookup& env, Config* c) {
  std::int64_t settle =
      std::chrono::duration_cast<std::chrono::seconds>(c->settle).count();
  if (platform::Error err =
          intSetting(env, "SETTLE_SECONDS", 0, kMaxSettleSeconds, &settle)) {
    return err;
  }
  c->settle = std::chrono::seconds(settle);
  std::int64_t park = c->parkAfterFailures;
  if (platform::Error err = intSetting(env, "PARK_AFTER_FAILURES", 0,
                                       kMaxParkAfterFailures, &park)) {
    return err;
  }
  c->parkAfterFailures = static_cast<int>(park);
  c->parkedPath = platform::JoinPath(c->stateDir, exporter::kParkedFile);
  return platform::Error();
}

}  // namespace

#ifdef __linux__
const char* const kDefaultLockDir = "/run/lock/tavesk";
const char* const kDefaultClaimDir = "/var/lib/tavesk-claims";
#else
const char* const kDefaultLockDir = "/tmp/tavesk-locks";
const char* const kDefaultClaimDir = "/var/db/tavesk-claims";
#endif

namespace {

// The settings taken as they are.
Config plainSettings(const platform::EnvLookup& env) {
  Config c;
  c.omrikBaseURL = env("OMRIK_BASE_URL");
  c.omrikToken = env("OMRIK_API_TOKEN");
  c.webhookURL = env("WEBHOOK_URL");
  c.webhookSecret = env("WEBHOOK_SECRET");
  c.cameraID = env("CAMERA_ID");
  c.eventType = env("EVENT_TYPE");
  return c;
}

// The state directory and the cursor in it; an error of its own is kept in
// *err for after the required settings.
void stateDirSettings(const platform::EnvLookup& env, Config* c,
                      platform::Error* err) {
  std::string warning;
  std::string dir = stateDirFrom(env, &warning, err);
  if (!dir.empty()) {
    c->stateDir = dir;
    c->cursorPath = platform::JoinPath(dir, exporter::kCursorFile);
  }
  if (!warning.empty()) c->warnings.push_back(warning);
}

// How often to poll and how far back to start.
platform::Error timingSettings(const platform::EnvLookup& env, Config* c) {
  std::int64_t poll = 5;
  if (platform::Error err = intSetting(env, "POLL_SECONDS", 1, kNoMax, &poll)) {
    return err;
  }
  c->pollInterval = Seconds(poll);
  std::int64_t lookback = 60;
  if (platform::Error err =
          intSetting(env, "LOOKBACK_SECONDS", 0, kNoMax, &lookback)) {
    return err;
  }
  c->lookback = Seconds(lookback);
  return platform::Error();
}

platform::Error standardSignatureSetting(const platform::EnvLookup& env,
                                         Config* c) {
  std::string raw = env("WEBHOOK_STANDARD_SIGNATURE");
  if (raw.empty() || raw == "false" || raw == "0") return platform::Error();
  if (raw != "true" && raw != "1") {
    return platform::Error::Msg(
        "WEBHOOK_STANDARD_SIGNATURE must be true or false");
  }
  c->webhookStandardSignature = true;
  return platform::Error();
}

platform::Error requiredSettings(const Config& c,
                                 const platform::Error& stateDirErr) {
  if (c.omrikBaseURL.empty()) {
    return platform::Error::Msg("OMRIK_BASE_URL is required");
  }
  if (c.webhookURL.empty()) {
    return platform::Error::Msg("WEBHOOK_URL is required");
  }
  if (c.cameraID.empty()) return platform::Error::Msg("CAMERA_ID is required");
  if (stateDirErr) return stateDirErr;
  if (c.cursorPath.empty()) {
    return platform::Error::Msg("OMRIK_PLUGIN_STATE_DIR is required");
  }
  return platform::Error();
}

// The recorder's token and the webhook's secrets, with the Standard
// Webhooks keys made from them.
platform::Error secretSettings(const platform::EnvLookup& env, Config* c) {
  if (platform::Error err =
          secretFrom(env, "OMRIK_API_TOKEN", &c->omrikToken, &c->warnings)) {
    return err;
  }
  if (platform::Error err =
          secretFrom(env, "WEBHOOK_SECRET", &c->webhookSecret, &c->warnings)) {
    return err;
  }
  if (c->webhookStandardSignature) {
    if (c->webhookSecret.empty()) {
      return platform::Error::Msg(
          "WEBHOOK_STANDARD_SIGNATURE needs WEBHOOK_SECRET");
    }
    std::optional<std::string> key =
        sidecar::StandardWebhookKey(c->webhookSecret);
    if (!key) {
      return platform::Error::Msg(
          "WEBHOOK_SECRET must be whsec_ followed by Base64");
    }
    c->webhookStandardKey = std::move(*key);
  }
  return previousSecret(env, c);
}

platform::Error retrySetting(const platform::EnvLookup& env, Config* c) {
  std::int64_t attempts = c->retryAttempts;
  if (platform::Error err = intSetting(env, "RETRY_ATTEMPTS", 0,
                                       exporter::kMaxRetryAttempts, &attempts)) {
    return err;
  }
  c->retryAttempts = static_cast<int>(attempts);
  return platform::Error();
}

// Where the process writes beside its state directory: the metrics file,
// the box-wide locks and the cameras' claims.
platform::Error placeSettings(const platform::EnvLookup& env, Config* c) {
  c->metricsFile = env("METRICS_FILE");
  if (!c->metricsFile.empty()) {
    if (platform::Error err = checkMetricsFile(c->metricsFile)) return err;
  }
  c->lockDir = env("LOCK_DIR");
  if (c->lockDir.empty()) c->lockDir = kDefaultLockDir;
  return claimDirFrom(env, c);
}

}  // namespace

platform::Error configFromEnv(Config* out, const platform::EnvLookup& env) {
  *out = Config();
  Config c = plainSettings(env);
  platform::Error stateDirErr;
  stateDirSettings(env, &c, &stateDirErr);
  if (platform::Error err = timingSettings(env, &c)) return err;
  if (platform::Error err = standardSignatureSetting(env, &c)) return err;
  if (platform::Error err = requiredSettings(c, stateDirErr)) return err;
  if (platform::Error err = secretSettings(env, &c)) return err;
  if (platform::Error err = retrySetting(env, &c)) return err;
  if (platform::Error err = placeSettings(env, &c)) return err;
  if (platform::Error err = operatorSettings(env, &c)) return err;
  *out = std::move(c);
  return platform::Error();
}

}  // namespace tavesk
