/*
 * Renders a snapshot of the figures and replaces the metrics file with it, periodically from Run
 * and a last time from Finish. One mutex covers the way from snapshot to disk, so an older
 * rendering cannot overwrite a newer one. Finish belongs after Run has returned, since a later
 * Write would put the ordinary figures back.
 */
#include "metrics_writer.h"

#include <utility>

#include "metrics/process_usage.h"
#include "metrics/text.h"
#include "platform/atomic_file.h"
#include "usage.h"

namespace tavesk {

namespace {

// The metrics file is read by another user, and its temporary file is
// ".<name>.<random>": hidden, and never a name the collector reads.
platform::AtomicWrite HowToWrite(std::string_view path) {
  return {.tempPrefix = "." + std::string(path.substr(path.rfind('/') + 1)) + ".",
          .mode = 0644};
}

}  // namespace

MetricsWriter::MetricsWriter(std::string path, std::string cameraID,
                             const metrics::Metrics& figures,
                             platform::Logger& log, platform::FileSystem* fs,
                             platform::Clock* clock)
    : path_(std::move(path)),
      cameraID_(std::move(cameraID)),
      figures_(figures),
      log_(log),
      fs_(fs),
      clock_(clock) {}

void MetricsWriter::Write() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = metrics::RenderMetrics(
      figures_.Snapshot(), cameraID_, kVersion, metrics::ReadProcessUsage(),
      platform::UnixMS(clock_->WallNow()));
  platform::Error err =
      platform::WriteFileAtomic(fs_, path_, text, HowToWrite(path_));
  if (!err) {
    // Lets the next failure warn at once, however recent the last warning.
    failing_ = false;
    return;
  }
  platform::SteadyClock::time_point now = clock_->Now();
  // With a failure every 5 s, the one at 0 s warns, those from 5 to 55 s stay silent and the one
  // at 60 s warns again.
  if (failing_ && now - lastWarning_ < kMetricsWarnInterval) return;
  failing_ = true;
  lastWarning_ = now;
  log_.Warn("metrics", err);
}

void MetricsWriter::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  const metrics::Figures last = figures_.Snapshot();
  // The same snapshot decides and is rendered, so the text cannot disagree with the choice to keep
  // the file.
  if (last.eventsParked > 0) {
    const std::string text = metrics::RenderStopped(
        last, cameraID_, kVersion, platform::UnixMS(clock_->WallNow()));
    if (platform::Error err =
            platform::WriteFileAtomic(fs_, path_, text, HowToWrite(path_))) {
      log_.Warn("metrics", err);
    }
    return;
  }
  platform::Error err = fs_->Remove(path_);
  if (err && !err.Is(platform::ErrorKind::kNotExist)) {
    log_.Warn("metrics", err);
  }
}

void MetricsWriter::Run(const platform::Context& ctx) {
  platform::Ticker ticker(kMetricsInterval, clock_);
  // The write comes before the wait, so even a context that is already done gets one.
  do {
    Write();
  } while (ticker.WaitTickOrDone(ctx));
}

}  // namespace tavesk
