#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "metrics/metrics.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/ticker.h"

namespace tavesk {

// The metrics file is rewritten this often, whatever the poll loop is doing.
inline constexpr std::chrono::seconds kMetricsInterval{5};
// While writing keeps failing, a Warn record at most this often.
inline constexpr std::chrono::seconds kMetricsWarnInterval{60};

// Writes one instance's metrics file, in one step: the text goes into a
// hidden temporary file next to it (a name the textfile collector never
// reads), which gets mode 0644 whatever the umask (the collector runs as
// another user) and is renamed over the file. Nothing is flushed to stable
// storage: the figures are rewritten within seconds. A failed write is logged as a Warn
// record "metrics" with the error when it is the first since a success or
// kMetricsWarnInterval has passed since the last such record, and touches
// nothing else. Safe for concurrent use; writes never overlap, and nothing
// is held across anything but the write itself.
class MetricsWriter final {
 public:
  // Everything given must outlive the writer.
  MetricsWriter(std::string path, std::string cameraID,
                const metrics::Metrics& figures, platform::Logger& log,
                platform::FileSystem* fs, platform::Clock* clock);
  MetricsWriter(const MetricsWriter&) = delete;
  MetricsWriter& operator=(const MetricsWriter&) = delete;

  // Renders the figures as they are now and puts them in the file.
  void Write();

  // Writes at once and then on every tick of kMetricsInterval until `ctx`
  // is done.
  void Run(const platform::Context& ctx);

  // At an orderly stop, once the other tasks have finished. With no event
  // parked, removes the file, so that a camera that was stopped leaves no
  // figures behind (a file that stays and goes stale means the process
  // died); a file already gone is fine. With events parked, puts in the
  // file what a stopped camera keeps saying (metrics::RenderStopped), so
  // that they stay in sight. A failure is a Warn record "metrics".
  void Finish();

 private:
  const std::string path_;
  const std::string cameraID_;
  const metrics::Metrics& figures_;
  platform::Logger& log_;
  platform::FileSystem* const fs_;
  platform::Clock* const clock_;

  std::mutex mu_;                                    // held for a whole write
  bool failing_ = false;                             // guarded by mu_
  platform::SteadyClock::time_point lastWarning_{};  // guarded by mu_
};

}  // namespace tavesk
