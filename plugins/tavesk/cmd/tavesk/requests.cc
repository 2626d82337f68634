#include "requests.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace tavesk {

namespace {

using Result = OperatorRequests::Result;

Result done(std::string text) { return {true, true, std::move(text)}; }
Result failed(std::string text) { return {true, false, std::move(text)}; }

std::string positionText(std::int64_t ms) {
  return platform::FormatUTC(ms) + " (" + std::to_string(ms) + " ms)";
}

}  // namespace

OperatorRequests::OperatorRequests(std::string stateDir, std::string cursorPath,
                                   const exporter::Exporter& ex,
                                   ParkedFile* parked, platform::FileSystem* fs,
                                   metrics::Metrics* figures,
                                   platform::Logger* log,
                                   std::chrono::milliseconds settle)
    : dir_(std::move(stateDir)),
      cursorPath_(std::move(cursorPath)),
      ex_(ex),
      parked_(parked),
      fs_(fs),
      figures_(figures),
      log_(log),
      settle_(settle) {}

bool OperatorRequests::Waiting() const {
  return exporter::AnyRequest(fs_, dir_);
}

platform::Error OperatorRequests::CarryOut(const platform::Context& ctx,
                                           exporter::Cursor* cursor,
                                           StateDirLock& stateDir) {
  std::vector<exporter::Request> waiting;
  if (platform::Error err = exporter::ListRequests(fs_, dir_, &waiting)) {
    // A directory not made yet holds no request; the cycle reports why.
    if (!err.Is(platform::ErrorKind::kNotExist)) log_->Warn("request", err);
    return platform::Error();
  }
  for (exporter::Request& r : waiting) {
    // Only in a directory that is still this process's own.
    if (platform::Error err = stateDir.Keep()) return err;
    if (ctx.Done()) return platform::Error();
    exporter::Outcome outcome;
    bool answered = false;
    if (platform::Error err =
            exporter::LoadOutcome(fs_, dir_, r.ID, &outcome, &answered)) {
      answered = false;
    }
    if (!answered) {
      const Result result = carryOut(ctx, r, cursor);
      if (!result.finished) return platform::Error();
      outcome = exporter::Outcome{.ID = r.ID,
                                  .Command = r.Command,
                                  .OK = result.ok,
                                  .Text = result.text,
                                  .DoneMS = nowMS()};
      if (platform::Error err = exporter::SaveOutcome(fs_, dir_, outcome)) {
        // Tried again at the next look: what it acts on is saved, so it
        // does the same again.
        log_->Warn("request", err);
        continue;
      }
    }
    // Removed only once its outcome is recorded; one that stays is
    // recognised as answered by its outcome.
    if (platform::Error err = exporter::RemoveRequest(fs_, dir_, r.ID)) {
      log_->Warn("request", err);
    }
  }
  return platform::Error();
}

OperatorRequests::Result OperatorRequests::carryOut(
    const platform::Context& ctx, exporter::Request& r,
    exporter::Cursor* cursor) {
  if (r.Command == "rewind") return rewind(r, cursor);
  if (r.Command == "skip") return skip(ctx, r, cursor);
  if (r.Command == "redeliver") return redeliver(ctx, r);
  if (r.Command == "drop") return drop(r);
  // Taking a camera over is done at the start (camera_claim.h); a running
  // process already has its camera.
  if (r.Command == exporter::kClaimCommand) {
    return done("the camera belongs to this state directory");
  }
  return failed("request " + r.ID + " cannot be read: nothing done");
}

OperatorRequests::Result OperatorRequests::rewind(const exporter::Request& r,
                                                  exporter::Cursor* cursor) {
  if (r.ToMS <= 0) return failed("--to must be after 1970-01-01T00:00:00Z");
  if (cursor->FromMS != 0 && r.ToMS > cursor->FromMS && !r.SkipForward) {
    return failed(platform::FormatUTC(r.ToMS) + " is after the position " +
                  platform::FormatUTC(cursor->FromMS) +
                  ": moving forward never delivers the events in between; "
                  "add --skip-forward to do it all the same");
  }
  // No ID is seen at the new time, so every event from it on goes out
  // again, under its own delivery ID. Done twice after a crash, it leaves
  // the same cursor, since no cycle runs before the request is answered.
  exporter::Cursor next;
  next.FromMS = r.ToMS;
  if (platform::Error err = moveCursor(std::move(next), cursor)) {
    return failed("save cursor: " + err.message());
  }
  return done("position: " + positionText(r.ToMS) +
              "; the camera delivers every event from then on again");
}

OperatorRequests::Result OperatorRequests::skip(const platform::Context& ctx,
                                                exporter::Request& r,
                                                exporter::Cursor* cursor) {
  if (!r.Resolved) {
    bool found = false;
    const std::int64_t toMS = nowMS() - settle_.count();
    if (platform::Error err =
            ex_.FirstUndelivered(ctx, *cursor, toMS, &r.Target, &found)) {
      if (ctx.Done()) return Result{.finished = false, .ok = false, .text = {}};
      return failed("skip: " + err.message());
    }
    if (!found) {
      return failed("no undelivered event after the position: nothing to skip");
    }
    if (platform::Error err = resolve(r)) return failed("skip: " + err.message());
  }
  const exporter::WebhookPayload payload = ex_.PayloadOf(r.Target);
  const std::int64_t now = nowMS();
  // Parked for good before the position moves past it; an event already
  // listed is not listed again.
  if (platform::Error err = parked_->Park(
          exporter::ParkedEvent{.DeliveryID = payload.DeliveryID,
                                .TimeMS = r.Target.TimeMS,
                                .FirstFailureMS = now,
                                .LastFailureMS = now,
                                .Attempts = 0,
                                .LastError = "skipped by tavesk-ctl",
                                .Body = platform::json::Marshal(payload)})) {
    return failed("skip: " + err.message());
  }
  if (!cursor->alreadyDelivered(r.Target)) {
    exporter::Cursor next = *cursor;
    if (platform::Error err =
            moveCursor(std::move(next).afterDelivery(r.Target), cursor)) {
      return failed("save cursor: " + err.message());
    }
  }
  return done("parked " + payload.DeliveryID + " of " +
              platform::FormatUTC(r.Target.TimeMS) +
              "; the camera goes on after it");
}

OperatorRequests::Result OperatorRequests::redeliver(
    const platform::Context& ctx, exporter::Request& r) {
  if (!r.Resolved) {
    for (const exporter::ParkedEvent& ev : parked_->List().events) {
      r.Targets.push_back(ev.DeliveryID);
    }
    if (platform::Error err = resolve(r)) {
      return failed("redeliver: " + err.message());
    }
  }
  // Oldest first, and the list rewritten once at the end: a crash in
  // between posts the accepted ones again, under their own IDs.
  std::vector<std::string> accepted;
  std::string text;
  Result result = done("");
  for (const exporter::ParkedEvent& ev : parked_->List().events) {
    if (std::find(r.Targets.begin(), r.Targets.end(), ev.DeliveryID) ==
        r.Targets.end()) {
      continue;
    }
    if (platform::Error err = ex_.Redeliver(ctx, ev)) {
      if (ctx.Done()) {
        result = Result{.finished = false, .ok = false, .text = {}};
        break;
      }
      const std::size_t left =
          parked_->List().events.size() - accepted.size();
      result = failed(text + "redeliver " + ev.DeliveryID + ": " +
                      err.message() + "; " + std::to_string(left) +
                      " events stay parked");
      // The list shows the operator this failure, not the one it was
      // parked for.
      for (exporter::ParkedEvent& listed : parked_->Edit().events) {
        if (listed.DeliveryID == ev.DeliveryID) {
          listed.FailedAgain(err, nowMS());
        }
      }
      break;
    }
    accepted.push_back(ev.DeliveryID);
    text += "redelivered " + ev.DeliveryID + "\n";
  }
  if (result.ok) result.text = text;
  if (!result.text.empty() && result.text.back() == '\n') result.text.pop_back();
  platform::Error err =
      accepted.empty() ? parked_->Save() : parked_->Remove(accepted);
  if (err) {
    // Accepted, but still listed: a later redelivery sends them again.
    return failed((result.text.empty() ? "" : result.text + "\n") +
                  "save parked: " + err.message());
  }
  return result;
}

OperatorRequests::Result OperatorRequests::drop(exporter::Request& r) {
  if (!r.Resolved) {
    for (const exporter::ParkedEvent& ev : parked_->List().events) {
      if (r.All || ev.DeliveryID == r.DeliveryID) {
        r.Targets.push_back(ev.DeliveryID);
      }
    }
    if (r.Targets.empty() && !r.All) {
      return failed("no parked event has the delivery ID " + r.DeliveryID);
    }
    if (platform::Error err = resolve(r)) return failed("drop: " + err.message());
  }
  if (platform::Error err = parked_->Remove(r.Targets)) {
    return failed("save parked: " + err.message());
  }
  return done("dropped " + std::to_string(r.Targets.size()) +
              " parked events; " +
              std::to_string(parked_->List().events.size()) + " left");
}

platform::Error OperatorRequests::resolve(exporter::Request& r) {
  r.Resolved = true;
  return exporter::SaveRequest(fs_, dir_, r);
}

platform::Error OperatorRequests::moveCursor(exporter::Cursor next,
                                             exporter::Cursor* cursor) {
  platform::Error err = exporter::SaveCursor(cursorPath_, next, fs_);
  figures_->CursorSaveDone(!err, next.FromMS);
  if (!err) *cursor = std::move(next);
  return err;
}

std::int64_t OperatorRequests::nowMS() const {
  return platform::UnixMS(ex_.Clock->WallNow());
}

}  // namespace tavesk
