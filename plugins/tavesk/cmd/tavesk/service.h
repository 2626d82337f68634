#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "config.h"
#include "exporter/exporter.h"
#include "health.h"
#include "metrics/metrics.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/log.h"
#include "platform/ticker.h"
#include "requests.h"
#include "state_dir_lock.h"
#include "stuck_note.h"

namespace tavesk {

// Beats are this far apart whatever the poll interval, and each one may take
// at most this long.
inline constexpr std::chrono::seconds kHeartbeatInterval{5};
inline constexpr std::chrono::seconds kHeartbeatTimeout{5};

// The wall-clock time `lookback` ago on `clock`, in whole milliseconds since
// the Unix epoch (rounded down).
std::int64_t lookbackStartMS(std::chrono::nanoseconds lookback,
                             platform::Clock* clock);

// Beats at once and then on every tick of `interval` (on the exporter's
// clock) until `ctx` is done, each beat carrying the current delivery health
// under a deadline of `beatTimeout`. A failed beat is logged unless `ctx`
// ended it. Each beat is counted in `figures`.
void runHeartbeatLoop(
    const platform::Context& ctx, platform::Logger& log, exporter::Exporter ex,
    const DeliveryHealth& health, platform::SteadyClock::duration interval,
    metrics::Metrics& figures, platform::SteadyClock::duration beatTimeout);

// One poll cycle up to `toMS` and its bookkeeping: saves the cursor when the
// cycle moved it (and adopts it only when saved), records the outcome in
// `health` and logs failures. The cursor file is written through `fs`. The
// cycle and any save are counted in `figures`. The cycle and the save each
// begin by keeping the `stateDir` lock; when another process has taken the
// directory, the cycle stops there, saves nothing, logs nothing and returns
// that error.
platform::Error pollCycle(const platform::Context& ctx, platform::Logger& log,
                          const exporter::Exporter& ex,
                          const std::string& cursorPath,
                          DeliveryHealth& health, std::int64_t toMS,
                          exporter::Cursor* cursor, platform::FileSystem* fs,
                          metrics::Metrics& figures, StateDirLock& stateDir);

// Runs a cycle at once and then one per tick until `ctx` is done, each up to
// the time on the exporter's clock less `settle`, keeping `stateDir` locked
// and saving the cursor through `fs`.
// Before each cycle, and every kRequestLook between ticks, it carries out
// the operator's waiting `requests`; a cycle follows at once, so that a
// camera that skipped an event goes on without waiting for the next tick.
// After each cycle `stuckNote` names the event the camera is stuck on, if
// any. Returns the error of a cycle or a request that found the directory
// taken by another process.
platform::Error runPollLoop(const platform::Context& ctx,
                            platform::Logger& log,
                            const exporter::Exporter& ex,
                            const std::string& cursorPath,
                            DeliveryHealth& health, platform::Ticker& ticker,
                            std::chrono::milliseconds settle,
                            exporter::Cursor* cursor, platform::FileSystem* fs,
                            StateDirLock& stateDir, metrics::Metrics& figures,
                            OperatorRequests& requests,
                            StuckNoteFile& stuckNote);

}  // namespace tavesk
