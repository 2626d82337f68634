// tavesk: forwards one camera's recorder events to a webhook.
//
// Configured only through the environment. Runs until SIGINT or SIGTERM and
// then exits with status 0; a bad configuration or an unusable cursor file
// ends it at once with status 2 and one log record, a state directory or a
// camera that another process keeps locked with status 75, and so does
// losing the state directory to another process while it runs; a camera
// that belongs to another state directory, or a metrics file that another
// instance writes, with status 78.
// Under a service manager that asks for it (NOTIFY_SOCKET), it reports
// itself ready once the settings, the locks and the cursor are in place.
// `--help` and `--version` as the first argument print and exit 0; other
// arguments are ignored.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <thread>

#include "camera_claim.h"
#include "config.h"
#include "exporter/exporter.h"
#include "health.h"
#include "instance_locks.h"
#include "metrics/metrics.h"
#include "metrics_writer.h"
#include "parked_lot.h"
#include "requests.h"
#include "platform/context.h"
#include "platform/dir_lock.h"
#include "platform/env.h"
#include "platform/http_client.h"
#include "platform/journal.h"
#include "platform/log.h"
#include "platform/notify.h"
#include "platform/path.h"
#include "platform/signals.h"
#include "platform/ticker.h"
#include "service.h"
#include "state_dir_lock.h"
#include "unit_status.h"
#include "usage.h"

namespace {

// Runs `fn` when the scope ends: the shutdown actions, in the reverse order
// of arranging.
template <class F>
class Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

// The process client bounds every request, body included.
constexpr std::chrono::seconds kRequestTimeout{15};

// How long a second process waits for the state directory: long enough for
// a restart that overlaps the old process's clean stop (milliseconds), short
// enough that a supervisor soon hears of a real second process.
constexpr std::chrono::seconds kStateDirLockWait{5};
// The box-wide lock files: the instances share the lock directory's group
// (set-group-ID), and no one else may open them to hold a lock.
constexpr std::uint32_t kInstanceLockMode = 0640;
// EX_TEMPFAIL: worth trying again later, unlike status 2.
constexpr int kExitStateDirBusy = 75;
// EX_CONFIG: the camera belongs to another state directory, or the metrics
// file to another instance; no restart mends that, so a supervisor should
// not retry it.
constexpr int kExitNotThisInstance = 78;

// The process's file system and clock, the real ones, passed down from
// here.
struct World {
  platform::FileSystem* fs;
  platform::Clock* clock;
};

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// Ends the process with status 78 when the camera's claim names another
// state directory and no operator asked here to take the camera over.
// Returns the claim otherwise; a claim that cannot be read is reported and
// guards nothing (*usable false).
tavesk::Claim refuseIfClaimedElsewhere(const tavesk::Config& cfg,
                                       platform::FileSystem* fs,
                                       platform::Logger& log, bool* usable) {
  tavesk::Claim claim;
  *usable = false;
  if (cfg.claimDir.empty()) return claim;
  if (platform::Error err =
          tavesk::readClaim(fs, cfg, &claim)) {
    log.Warn("claim camera", err);
    return claim;
  }
  *usable = true;
  if (claim.owner.empty() || claim.ours ||
      !tavesk::takeOverRequests(fs, cfg.stateDir).empty()) {
    return claim;
  }
  log.Error("claim camera",
            platform::Error::Msg(
                tavesk::cameraWhat(cfg) + " belongs to the state directory " +
                claim.owner + "; to move it here, stop the camera there and " +
                "run tavesk-ctl --state-dir " + tavesk::absoluteDir(cfg.stateDir) +
                " claim"));
  std::exit(kExitNotThisInstance);
}

// Takes the box-wide locks of the instance, or ends the process when
// another process holds one: with status 78 when that is for good (the
// camera is claimed elsewhere, the metrics file is another instance's),
// with 75 otherwise. A lock directory that cannot be used leaves the box
// unguarded, which is reported but does not stop the process: the state
// directory's lock still holds.
void lockInstance(const tavesk::Config& cfg, const World& world,
                  platform::Logger& log) {
  if (platform::Error err = platform::MakeSharedDir(cfg.lockDir)) {
    log.Warn("lock dir", err);
    return;
  }
  for (const tavesk::InstanceLock& lock : tavesk::instanceLocks(cfg)) {
    int fd = -1;  // held until the process ends
    platform::Error err =
        platform::LockFile(world.fs, world.clock, lock.path,
                           kInstanceLockMode, kStateDirLockWait, &fd);
    if (err.Is(platform::ErrorKind::kLocked)) {
      // The camera's holder may be its rightful one; the metrics file's is
      // another instance, since this one holds its own state directory.
      const bool camera = std::string_view(lock.msg) == "lock camera";
      if (camera) {
        bool usable = false;
        refuseIfClaimedElsewhere(cfg, world.fs, log, &usable);
      }
      log.Error(lock.msg, platform::Error::WithCause(
                              lock.what + ": held by another process", err));
      std::exit(camera ? kExitStateDirBusy : kExitNotThisInstance);
    }
    if (err) log.Warn(lock.msg, err);
  }
}

// The camera belongs to the state directory its claim names: made this
// one's at its first start, and taken over here when an operator asked.
// Called under the camera's lock, so that no other process reads or writes
// the claim meanwhile.
void claimCamera(const tavesk::Config& cfg, const World& world,
                 platform::Logger& log) {
  platform::FileSystem* fs = world.fs;
  bool usable = false;
  const tavesk::Claim claim = refuseIfClaimedElsewhere(cfg, fs, log, &usable);
  if (!usable || claim.ours) return;
  if (platform::Error err = tavesk::writeClaim(fs, cfg)) {
    log.Warn("claim camera", err);
    return;
  }
  if (claim.owner.empty()) return;
  // Answered here: once this start has run, the claim is this directory's.
  platform::Error err = tavesk::answerTakeOver(
      fs, cfg.stateDir, tavesk::takeOverRequests(fs, cfg.stateDir),
      tavesk::cameraWhat(cfg) + " taken over from the state directory " +
          claim.owner,
      platform::UnixMS(world.clock->WallNow()));
  if (err) log.Warn("request", err);
}

// `--help` and `--version`: what to print, and exit 0.
std::optional<std::string_view> answerFor(int argc, char** argv) {
  if (argc <= 1) return std::nullopt;
  const std::string_view arg = argv[1];
  if (arg == "--help") return tavesk::kUsage;
  if (arg == "--version") return tavesk::kVersionLine;
  return std::nullopt;
}

// Under systemd the journal files each record under its level.
void useJournalIfThere(platform::Logger& log) {
  if (platform::IsJournalStream(STDERR_FILENO,
                                platform::GetEnv("JOURNAL_STREAM"))) {
    log.UseJournalPriorities();
  }
}

tavesk::Config configOrExit(platform::Logger& log) {
  tavesk::Config cfg;
  if (platform::Error err = tavesk::configFromEnv(&cfg)) {
    log.Error("config", err);
    std::exit(2);
  }
  for (const std::string& warning : cfg.warnings) {
    log.Warn("config", platform::Error::Msg(warning));
  }
  return cfg;
}

// One process per state directory, before anything reads the cursor: a
// second one would deliver every event again. A directory that cannot
// even be made holds no cursor to guard; every poll then reports the
// failed save, and the poll loop locks it once it can be made. Then the
// box-wide locks and the camera's claim.
void lockOrExit(const tavesk::Config& cfg, const World& world,
                tavesk::StateDirLock& stateDir, platform::Logger& log) {
  if (platform::Error err = stateDir.Hold(kStateDirLockWait)) {
    log.Error("lock state dir", err);
    std::exit(kExitStateDirBusy);
  }
  lockInstance(cfg, world, log);
  claimCamera(cfg, world, log);
}

platform::Context watchSignalsOrExit(platform::SignalWatcher& signals,
                                     platform::Logger& log) {
  platform::Context ctx = platform::Context::Background();
  if (platform::Error err =
          signals.Start(platform::Context::Background(), &ctx)) {
    log.Error("signals", err);
    std::exit(2);
  }
  return ctx;
}

platform::ClientOptions clientOptions() {
  platform::ClientOptions options;
  options.timeout = kRequestTimeout;
  return options;
}

exporter::Exporter exporterFor(const tavesk::Config& cfg, const World& world,
                               platform::Client* client,
                               metrics::Metrics* figures) {
  exporter::Exporter ex;
  ex.Client = client;
  ex.Clock = world.clock;
  ex.OmrikBaseURL = cfg.omrikBaseURL;
  ex.OmrikToken = cfg.omrikToken;
  ex.WebhookURL = cfg.webhookURL;
  ex.WebhookSecret = cfg.webhookSecret;
  ex.WebhookStandardKey = cfg.webhookStandardKey;
  ex.WebhookPreviousStandardKey = cfg.webhookPreviousStandardKey;
  ex.CameraID = cfg.cameraID;
  ex.EventType = cfg.eventType;
  ex.RetryAttempts = cfg.retryAttempts;
  ex.Observer = figures;
  return ex;
}

// The parked list is read whatever PARK_AFTER_FAILURES says: an operator
// may park an event by hand, and its count is always in the figures.
void loadParkedOrExit(tavesk::ParkedFile& parked, platform::Logger& log) {
  if (platform::Error err = parked.Load()) {
    log.Error("load parked", err);
    std::exit(2);
  }
}

// The stored position, or the start of the look-back window before now.
exporter::Cursor cursorOrExit(const tavesk::Config& cfg, const World& world,
                              platform::Logger& log) {
  exporter::Cursor cursor;
  if (platform::Error err =
          exporter::LoadCursor(cfg.cursorPath, &cursor, world.fs)) {
    log.Error("load cursor", err);
    std::exit(2);
  }
  if (cursor.FromMS == 0) {
    cursor = exporter::Cursor();
    cursor.FromMS = tavesk::lookbackStartMS(cfg.lookback, world.clock);
  }
  return cursor;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavesk;
  if (std::optional<std::string_view> answer = answerFor(argc, argv)) {
    Print(*answer);
    return 0;
  }
  const World world{platform::FileSystem::Default(), platform::Clock::Default()};
  platform::Logger log(STDERR_FILENO, world.clock);
  useJournalIfThere(log);
  const Config cfg = configOrExit(log);
  StateDirLock stateDir(cfg.stateDir, world.fs, world.clock);
  lockOrExit(cfg, world, stateDir, log);

  platform::SignalWatcher signals;
  const platform::Context ctx = watchSignalsOrExit(signals, log);
  // Everything the heartbeat task uses is made before the shutdown action
  // that waits for it, so it outlives the task.
  platform::Client client(clientOptions());
  // Always counted; written only when there is a file to write to, and
  // shown in the service manager's status line when it asked for one.
  metrics::Metrics figures(world.clock);
  exporter::Exporter ex = exporterFor(cfg, world, &client, &figures);
  DeliveryHealth health;
  std::optional<MetricsWriter> metricsOut;
  if (!cfg.metricsFile.empty()) {
    metricsOut.emplace(cfg.metricsFile, cfg.cameraID, figures, log, world.fs,
                       world.clock);
  }
  const std::string notifySocket = platform::GetEnv("NOTIFY_SOCKET");
  ParkedFile parked(cfg.parkedPath, log, figures, world.fs);
  loadParkedOrExit(parked, log);
  std::optional<exporter::Parking> parking;
  if (cfg.parkAfterFailures > 0) {
    figures.ParkingOn(static_cast<std::int64_t>(parked.List().events.size()));
    parking.emplace(cfg.parkAfterFailures, &parked);
    ex.Parking = &*parking;
  }

  std::thread heartbeatTask;  // the wait group: joined on the way out
  std::thread metricsTask;
  std::thread statusTask;
  Defer stopAndWait([&] {
    signals.Stop();
    if (heartbeatTask.joinable()) heartbeatTask.join();
    if (metricsTask.joinable()) metricsTask.join();
    if (statusTask.joinable()) statusTask.join();
    // A stopped camera leaves no running figures, only its parked events:
    // a file that goes stale means a process that died.
    if (metricsOut) metricsOut->Finish();
  });

  exporter::Cursor cursor = cursorOrExit(cfg, world, log);
  figures.CursorAt(cursor.FromMS);

  heartbeatTask = std::thread(runHeartbeatLoop, ctx, std::ref(log), ex,
                              std::cref(health), kHeartbeatInterval,
                              std::ref(figures), kHeartbeatTimeout);
  if (metricsOut) metricsTask = std::thread([&] { metricsOut->Run(ctx); });
  if (!notifySocket.empty()) {
    platform::Error err = notifyReady(notifySocket, health, figures);
    if (err) log.Warn("notify", err);
    statusTask = std::thread(runUnitStatusLoop, ctx, std::cref(notifySocket),
                             std::cref(health), std::cref(figures), err.ok(),
                             world.clock);
  }

  platform::Ticker ticker(cfg.pollInterval, world.clock);
  Defer stopTicker([&] { ticker.Stop(); });

  OperatorRequests requests(cfg.stateDir, cfg.cursorPath, ex, &parked,
                            world.fs, &figures, &log, cfg.settle);
  StuckNoteFile stuckNote(
      platform::JoinPath(cfg.stateDir, exporter::kStuckFile), world.fs);
  // Another process took over the directory (made or replaced since this
  // one locked it): this one stops, as a second process does at start.
  if (platform::Error err =
          runPollLoop(ctx, log, ex, cfg.cursorPath, health, ticker, cfg.settle,
                      &cursor, world.fs, stateDir, figures, requests,
                      stuckNote)) {
    log.Error("lock state dir", err);
    return kExitStateDirBusy;
  }
  return 0;
}
