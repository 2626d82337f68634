#include "service.h"

#include <string>
#include <utility>

namespace tavesk {

namespace {

// `secondary` when `primary` is absent; otherwise "<primary>; save cursor:
// <secondary>" wrapping `secondary`.
platform::Error errorsJoin(const platform::Error& primary,
                           const platform::Error& secondary) {
  if (!primary) return secondary;
  return platform::Error::WithCause(
      primary.message() + "; save cursor: " + secondary.message(), secondary);
}

// The wall clock in whole milliseconds since the Unix epoch (rounded down).
std::int64_t nowMS(const exporter::Exporter& ex) {
  return platform::UnixMS(ex.Clock->WallNow());
}

// Waits for the next tick, looking every kRequestLook for an operator's
// request: true when a cycle is due, false when `ctx` is done.
bool waitForWork(const platform::Context& ctx, const exporter::Exporter& ex,
                 platform::Ticker& ticker, const OperatorRequests& requests) {
  for (;;) {
    const platform::Ticker::Woke woke =
        ticker.WaitTickUntil(ctx, ex.Clock->Now() + kRequestLook);
    if (woke == platform::Ticker::Woke::kDone) return false;
    if (woke == platform::Ticker::Woke::kTick || requests.Waiting()) {
      return true;
    }
  }
}

}  // namespace

std::int64_t lookbackStartMS(std::chrono::nanoseconds lookback,
                             platform::Clock* clock) {
  using namespace std::chrono;
  // In nanoseconds a capped look-back of about 292 years still fits.
  nanoseconds now = duration_cast<nanoseconds>(clock->WallNow().time_since_epoch());
  return floor<milliseconds>(now - lookback).count();
}

void runHeartbeatLoop(const platform::Context& ctx, platform::Logger& log,
                      exporter::Exporter ex, const DeliveryHealth& health,
                      platform::SteadyClock::duration interval,
                      metrics::Metrics& figures,
                      platform::SteadyClock::duration beatTimeout) {
  platform::Ticker ticker(interval, ex.Clock);
  do {
    auto [ready, detail] = health.Snapshot();
    auto [beatCtx, cancel] = platform::WithTimeout(ctx, beatTimeout);
    platform::Error err = ex.Heartbeat(beatCtx, ready, detail);
    cancel();
    // A beat cut short by shutdown is expected and not worth a record.
    bool failed = err && !ctx.Done();
    if (failed) log.Warn("heartbeat", err);
    figures.HeartbeatDone(!err    ? metrics::HeartbeatEnd::kTaken
                          : failed ? metrics::HeartbeatEnd::kFailed
                                   : metrics::HeartbeatEnd::kCutShort,
                          ready);
  } while (ticker.WaitTickOrDone(ctx));
}

platform::Error pollCycle(const platform::Context& ctx, platform::Logger& log,
                          const exporter::Exporter& ex,
                          const std::string& cursorPath,
                          DeliveryHealth& health, std::int64_t toMS,
                          exporter::Cursor* cursor, platform::FileSystem* fs,
                          metrics::Metrics& figures, StateDirLock& stateDir) {
  if (platform::Error err = stateDir.Keep()) return err;
  exporter::Cursor next;
  platform::Error pollErr = ex.PollOnce(ctx, *cursor, toMS, &next);
  if (!next.Equal(*cursor)) {
    // Delivered events are recorded only in a directory that is this
    // process's own.
    if (platform::Error err = stateDir.Keep()) return err;
    // Saving does not depend on ctx: what was delivered before a shutdown is
    // still recorded.
    platform::Error err = exporter::SaveCursor(cursorPath, next, fs);
    figures.CursorSaveDone(!err, next.FromMS);
    if (err) {
      log.Warn("save cursor", err);
      pollErr = errorsJoin(pollErr, err);
    } else {
      *cursor = std::move(next);
    }
  }
  figures.PollCycleDone(!pollErr);
  if (pollErr) {
    health.Set(false, kHealthFailed);
    log.Warn("poll", pollErr);
  } else {
    health.Set(true, kHealthActive);
  }
  return platform::Error();
}

platform::Error runPollLoop(const platform::Context& ctx,
                            platform::Logger& log,
                            const exporter::Exporter& ex,
                            const std::string& cursorPath,
                            DeliveryHealth& health, platform::Ticker& ticker,
                            std::chrono::milliseconds settle,
                            exporter::Cursor* cursor, platform::FileSystem* fs,
                            StateDirLock& stateDir, metrics::Metrics& figures,
                            OperatorRequests& requests,
                            StuckNoteFile& stuckNote) {
  do {
    if (platform::Error err = requests.CarryOut(ctx, cursor, stateDir)) {
      return err;
    }
    if (platform::Error err =
            pollCycle(ctx, log, ex, cursorPath, health,
                      nowMS(ex) - settle.count(), cursor, fs, figures,
                      stateDir)) {
      return err;
    }
    stuckNote.Update(figures.Snapshot().stuck);
  } while (waitForWork(ctx, ex, ticker, requests));
  return platform::Error();
}

}  // namespace tavesk
