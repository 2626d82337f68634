#pragma once

#include <chrono>
#include <string>

#include "exporter/exporter.h"
#include "exporter/requests.h"
#include "metrics/metrics.h"
#include "parked_lot.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "state_dir_lock.h"

namespace tavesk {

// How often the poll loop looks for a request between two cycles: an
// operator waits at most this long, whatever the poll interval.
inline constexpr std::chrono::seconds kRequestLook{1};

// Carries out the operator's requests that tavesk-ctl leaves in the state
// directory, between two poll cycles and with the process's own settings
// and secrets, so that the process stays the only writer of the cursor and
// the parked list while it runs. Each request takes effect once: what it
// acts on is saved in the request before anything changes, and its outcome
// is recorded before the request is removed. Used on the polling thread.
class OperatorRequests final {
 public:
  // Everything given must outlive this object; `ex` is copied.
  OperatorRequests(std::string stateDir, std::string cursorPath,
                   const exporter::Exporter& ex, ParkedFile* parked,
                   platform::FileSystem* fs, metrics::Metrics* figures,
                   platform::Logger* log, std::chrono::milliseconds settle);
  OperatorRequests(const OperatorRequests&) = delete;
  OperatorRequests& operator=(const OperatorRequests&) = delete;

  // Whether a request waits: one listing of the directory.
  bool Waiting() const;

  // Carries out every waiting request, oldest first. *cursor is the poll
  // loop's: a request that moves it saves it and adopts it only once saved.
  // A request that `ctx` cut short stays for the next start. Fails only
  // when another process has taken the state directory; a request that
  // fails is answered with its failure.
  platform::Error CarryOut(const platform::Context& ctx,
                           exporter::Cursor* cursor, StateDirLock& stateDir);

  // What carrying out one request came to: an outcome, or nothing yet.
  struct Result {
    bool finished = true;  // false: stopped midway, the request stays
    bool ok = false;
    std::string text;
  };

 private:
  Result carryOut(const platform::Context& ctx, exporter::Request& r,
                  exporter::Cursor* cursor);
  Result rewind(const exporter::Request& r, exporter::Cursor* cursor);
  Result skip(const platform::Context& ctx, exporter::Request& r,
              exporter::Cursor* cursor);
  Result redeliver(const platform::Context& ctx, exporter::Request& r);
  Result drop(exporter::Request& r);
  // Saves the request with what it acts on, before it acts.
  platform::Error resolve(exporter::Request& r);
  // Saves `next` as the cursor and adopts it once saved.
  platform::Error moveCursor(exporter::Cursor next, exporter::Cursor* cursor);
  std::int64_t nowMS() const;

  const std::string dir_;
  const std::string cursorPath_;
  const exporter::Exporter ex_;
  ParkedFile* const parked_;
  platform::FileSystem* const fs_;
  metrics::Metrics* const figures_;
  platform::Logger* const log_;
  const std::chrono::milliseconds settle_;
};

}  // namespace tavesk
