// tavesk: forwards one camera's recorder events to a webhook.
//
// Configured only through the environment. Runs until SIGINT or SIGTERM and
// then exits with status 0; a bad configuration or an unusable cursor file
// ends it at once with status 2 and one log record.

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "config.h"
#include "exporter/exporter.h"
#include "health.h"
#include "metrics.h"
#include "metrics_writer.h"
#include "platform/context.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/signals.h"
#include "platform/ticker.h"
#include "service.h"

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

}  // namespace

int main() {
  using namespace tavesk;
  platform::Logger log;

  config cfg;
  if (platform::Error err = configFromEnv(&cfg)) {
    log.Error("config", err);
    std::exit(2);
  }

  platform::SignalWatcher signals;
  platform::Context ctx = platform::Context::Background();
  if (platform::Error err = signals.Start(platform::Context::Background(), &ctx)) {
    log.Error("signals", err);
    std::exit(2);
  }
  // Everything the heartbeat task uses is made before the shutdown action
  // that waits for it, so it outlives the task.
  platform::ClientOptions options;
  options.timeout = kRequestTimeout;
  platform::Client client(options);

  exporter::Exporter ex;
  ex.Client = &client;
  ex.OmrikBaseURL = cfg.omrikBaseURL;
  ex.OmrikToken = cfg.omrikToken;
  ex.WebhookURL = cfg.webhookURL;
  ex.WebhookSecret = cfg.webhookSecret;
  ex.WebhookStandardKey = cfg.webhookStandardKey;
  ex.CameraID = cfg.cameraID;
  ex.EventType = cfg.eventType;
  std::unique_ptr<deliveryHealth> health = newDeliveryHealth();
  // Figures are counted only when they are written somewhere.
  serviceMetrics figures(nowMS());
  std::optional<metricsWriter> metricsOut;
  if (!cfg.metricsFile.empty()) {
    metricsOut.emplace(cfg.metricsFile, cfg.cameraID, figures, log);
  }
  serviceMetrics* metrics = metricsOut ? &figures : nullptr;

  std::thread heartbeatTask;  // the wait group: joined on the way out
  std::thread metricsTask;
  Defer stopAndWait([&] {
    signals.Stop();
    if (heartbeatTask.joinable()) heartbeatTask.join();
    if (metricsTask.joinable()) metricsTask.join();
    // The last figures, once every task that counts has finished.
    if (metricsOut) metricsOut->Write();
  });

  exporter::Cursor cursor;
  if (platform::Error err = exporter::LoadCursor(cfg.cursorPath, &cursor)) {
    log.Error("load cursor", err);
    std::exit(2);
  }
  if (cursor.FromMS == 0) {
    // No stored position: start the look-back window before now.
    cursor = exporter::Cursor();
    cursor.FromMS = lookbackStartMS(cfg.lookback);
  }

  figures.cursorTimeMS = cursor.FromMS;

  heartbeatTask = std::thread(runHeartbeatLoop, ctx, std::ref(log), ex,
                              std::cref(*health), kHeartbeatInterval,
                              platform::TickerClock::Default(), metrics);
  if (metricsOut) metricsTask = std::thread([&] { metricsOut->Run(ctx); });

  platform::Ticker ticker(cfg.pollInterval);
  Defer stopTicker([&] { ticker.Stop(); });

  runPollLoop(ctx, log, ex, cfg.cursorPath, *health, ticker, &cursor, metrics);
  return 0;
}
