#include "metrics_writer.h"

#include <utility>

#include "metrics_file.h"
#include "metrics_text.h"
#include "process_figures.h"

#ifndef TAVESK_VERSION
#define TAVESK_VERSION "unknown"
#endif

namespace tavesk {

metricsWriter::metricsWriter(std::string path, std::string cameraID,
                             const serviceMetrics& metrics,
                             platform::Logger& log, platform::FileSystem& fs,
                             platform::Clock* clock)
    : path_(std::move(path)),
      cameraID_(std::move(cameraID)),
      metrics_(metrics),
      log_(log),
      fs_(fs),
      clock_(clock) {}

void metricsWriter::Write() {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text = renderMetrics(metrics_, cameraID_, TAVESK_VERSION,
                                   readProcessFigures(),
                                   platform::UnixMS(clock_->WallNow()));
  platform::Error err = writeMetricsFile(path_, text, fs_);
  if (!err) {
    failing_ = false;
    return;
  }
  platform::SteadyClock::time_point now = clock_->Now();
  if (failing_ && now - lastWarning_ < kMetricsWarnInterval) return;
  failing_ = true;
  lastWarning_ = now;
  log_.Warn("metrics", err);
}

void metricsWriter::Remove() {
  std::lock_guard<std::mutex> lock(mu_);
  platform::Error err = fs_.Remove(path_);
  if (err && !err.Is(platform::ErrorKind::kNotExist)) {
    log_.Warn("metrics", err);
  }
}

void metricsWriter::Run(const platform::Context& ctx) {
  platform::Ticker ticker(kMetricsInterval, clock_);
  do {
    Write();
  } while (ticker.WaitTickOrDone(ctx));
}

}  // namespace tavesk
