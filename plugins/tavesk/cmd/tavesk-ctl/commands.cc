#include "commands.h"

#include <unistd.h>

#include <string_view>
#include <utility>
#include <vector>

#include "exporter/parked.h"
#include "exporter/records.h"
#include "exporter/requests.h"
#include "platform/context.h"
#include "platform/text.h"
#include "sidecar/statefile.h"

namespace tavesk {

namespace {

// The state directory is the working directory.
constexpr std::string_view kHere = ".";
constexpr std::chrono::milliseconds kOutcomeLook{100};
constexpr std::chrono::seconds kProcessLook{1};

void print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// A line on standard error, named as this program's.
void complain(std::FILE* err, const std::string& text) {
  print(err, "tavesk-ctl: " + text + "\n");
}

int failed(std::FILE* err, const std::string& what, const platform::Error& e) {
  complain(err, what + ": " + e.message());
  return kExitFailed;
}

// Text from the state directory, which holds what the recorder and the
// webhook said, made safe for a terminal line by line.
std::string safeLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    out += platform::TerminalSafe(text.substr(0, end)) + "\n";
    text = end == std::string_view::npos ? std::string_view()
                                         : text.substr(end + 1);
  }
  return out;
}

// Probes the state directory's lock, the very one the process takes, and
// holds it only for an instant: kLocked when a tavesk process runs there,
// no error when none does, and why it cannot tell otherwise (the lock file
// is its owner's alone).
platform::Error probeLock(const CtlWorld& w) {
  int fd = -1;
  platform::Error err = exporter::LockStateDir(
      w.fs, w.clock, kHere, std::chrono::milliseconds(0), &fd);
  if (fd >= 0) ::close(fd);
  return err;
}

// Whether a tavesk process holds the state directory.
bool processRuns(const CtlWorld& w) {
  return probeLock(w).Is(platform::ErrorKind::kLocked);
}

std::string processText(const CtlWorld& w) {
  const platform::Error err = probeLock(w);
  if (err.Is(platform::ErrorKind::kLocked)) {
    return "running (the directory is locked)";
  }
  if (err) return "cannot tell: " + err.message();
  return "none holds the directory";
}

std::string positionText(std::int64_t ms) {
  return platform::FormatUTC(ms) + " (" + std::to_string(ms) + " ms)";
}

std::string parkedSummary(const exporter::ParkedList& parked) {
  std::string text =
      "parked: " + std::to_string(parked.events.size()) + " events";
  if (!parked.events.empty()) {
    const exporter::ParkedEvent& oldest = parked.events.front();
    text += ", oldest " + platform::FormatUTC(oldest.TimeMS) + " (" +
            platform::TerminalSafe(oldest.DeliveryID) + ")";
  }
  return text + "\n";
}

// The lines of the parked list that cannot be read, which are kept: on
// standard error for `parked`, so that its output stays one event a line.
std::string unreadableLines(const exporter::ParkedList& parked) {
  if (parked.unreadable.empty()) return "";
  std::string numbers;
  for (const exporter::UnreadableLine& line : parked.unreadable) {
    numbers += (numbers.empty() ? "" : ", ") + std::to_string(line.line);
  }
  return std::string(exporter::kParkedFile) + ": " +
         std::to_string(parked.unreadable.size()) +
         " lines cannot be read and are kept (line " + numbers +
         "): an append cut short, or a damaged line";
}

int show(const CtlCommand& c, const CtlWorld& w, std::FILE* out,
         std::FILE* err) {
  exporter::Cursor cursor;
  if (platform::Error e = exporter::LoadCursor(exporter::kCursorFile, &cursor,
                                               w.fs)) {
    return failed(err, "load cursor", e);
  }
  exporter::ParkedList parked;
  if (platform::Error e =
          exporter::LoadParked(exporter::kParkedFile, &parked, w.fs)) {
    return failed(err, "load parked", e);
  }
  std::vector<exporter::Request> waiting;
  std::vector<exporter::Outcome> outcomes;
  if (platform::Error e = exporter::ListRequests(w.fs, kHere, &waiting)) {
    return failed(err, "list requests", e);
  }
  if (platform::Error e = exporter::ListOutcomes(w.fs, kHere, &outcomes)) {
    return failed(err, "list outcomes", e);
  }
  std::string text = "state directory: " + c.stateDir + "\n";
  if (cursor.FromMS == 0) {
    text += "position: none stored (the next start begins at its look-back)\n";
  } else {
    text += "position: " + positionText(cursor.FromMS) + "\n";
    text += "delivered at that time:";
    for (const std::string& id : cursor.SeenIDs) {
      text += " " + platform::TerminalSafe(id);
    }
    text += cursor.SeenIDs.empty() ? " none\n" : "\n";
  }
  text += "process: " + processText(w) + "\n";
  exporter::StuckNote stuck;
  bool isStuck = false;
  if (sidecar::LoadJSON(exporter::kStuckFile, "stuck", &stuck, &isStuck,
                        w.fs) ||
      !isStuck) {
    stuck = exporter::StuckNote();
  }
  if (!stuck.DeliveryID.empty()) {
    text += "stuck on: " + platform::TerminalSafe(stuck.DeliveryID) +
            " since " + platform::FormatUTC(stuck.SinceMS) + " (" +
            platform::TerminalSafe(stuck.Reason) +
            "); skip parks it and the camera goes on\n";
  }
  text += parkedSummary(parked);
  if (!parked.unreadable.empty()) text += unreadableLines(parked) + "\n";
  for (const exporter::Request& r : waiting) {
    text += "request " + r.ID + ": " + platform::TerminalSafe(r.Command) +
            ", asked " + platform::FormatUTC(r.AskedMS) +
            ", waiting for the camera\n";
  }
  // The latest few answers, newest first.
  for (std::size_t i = 0; i < outcomes.size() && i < 3; ++i) {
    const exporter::Outcome& o = outcomes[i];
    text += "request " + o.ID + ": " + platform::TerminalSafe(o.Command) +
            (o.OK ? ", done " : ", failed ") + platform::FormatUTC(o.DoneMS) +
            ": " + platform::TerminalSafe(o.Text) + "\n";
  }
  print(out, text);
  return 0;
}

int listParked(const CtlCommand& c, const CtlWorld& w, std::FILE* out,
               std::FILE* err) {
  exporter::ParkedList parked;
  if (platform::Error e =
          exporter::LoadParked(exporter::kParkedFile, &parked, w.fs)) {
    return failed(err, "load parked", e);
  }
  std::string text;
  for (const exporter::ParkedEvent& ev : parked.events) {
    if (c.json) {
      text += platform::json::Marshal(ev) + "\n";
    } else {
      text += platform::FormatUTC(ev.TimeMS) + "  " +
              platform::TerminalSafe(ev.DeliveryID) +
              "  attempts=" + std::to_string(ev.Attempts) + "  " +
              platform::TerminalSafe(ev.LastError) + "\n";
    }
  }
  print(out, text);
  if (!parked.unreadable.empty()) complain(err, unreadableLines(parked));
  return 0;
}

// Prints the outcome as the command's own result: what was done on
// standard output; when it failed, its last line (the cause) on standard
// error.
int report(const exporter::Outcome& o, std::FILE* out, std::FILE* err) {
  std::string_view text = o.Text;
  if (o.OK) {
    print(out, safeLines(text));
    return 0;
  }
  const std::size_t last = text.rfind('\n');
  if (last != std::string_view::npos) {
    print(out, safeLines(text.substr(0, last)));
    text.remove_prefix(last + 1);
  }
  complain(err, platform::TerminalSafe(text));
  return kExitFailed;
}

// Waits for the outcome of request `id`, as long as a process runs on the
// directory and the wait lasts.
int awaitOutcome(const CtlCommand& c, const CtlWorld& w, const std::string& id,
                 std::FILE* out, std::FILE* err) {
  platform::Clock& clock = *w.clock;
  const platform::Context& bg = platform::Context::Background();
  const platform::SteadyClock::time_point deadline = clock.Now() + w.outcomeWait;
  platform::SteadyClock::time_point nextProbe = clock.Now();
  for (;;) {
    exporter::Outcome o;
    bool found = false;
    if (platform::Error e = exporter::LoadOutcome(w.fs, kHere, id, &o, &found)) {
      return failed(err, "read outcome", e);
    }
    if (found) return report(o, out, err);
    const platform::SteadyClock::time_point now = clock.Now();
    if (now >= nextProbe) {
      // Looked at after the outcome: a process that answered and stopped
      // has answered.
      if (!processRuns(w)) {
        complain(err, "request " + id + " (" + c.name +
                          ") queued: no tavesk runs on " + c.stateDir +
                          "; its next start carries it out");
        return kExitQueued;
      }
      nextProbe = now + kProcessLook;
    }
    if (now >= deadline) {
      complain(err, "the camera has not answered request " + id + " (" +
                        c.name + ") within " +
                        std::to_string(std::chrono::duration_cast<
                                           std::chrono::seconds>(w.outcomeWait)
                                           .count()) +
                        " s; it stays queued and is carried out all the same "
                        "(see show)");
      return kExitNoAnswer;
    }
    clock.WaitUntil(bg, std::min(deadline, now + kOutcomeLook));
  }
}

int request(const CtlCommand& c, const CtlWorld& w, std::FILE* out,
            std::FILE* err) {
  exporter::Request r;
  r.ID = w.newRequestID();
  r.Command = c.name;
  r.AskedMS = platform::UnixMS(w.clock->WallNow());
  r.ToMS = c.toMS;
  r.SkipForward = c.skipForward;
  r.DeliveryID = c.id;
  r.All = c.all;
  if (platform::Error e = exporter::SaveRequest(w.fs, kHere, r)) {
    // A save that failed flushing the directory has put the request in
    // place; the operator is told it failed, so no camera may act on it.
    exporter::RemoveRequest(w.fs, kHere, r.ID).IgnoreError();
    return failed(err, c.name, e);
  }
  if (!c.noWait) return awaitOutcome(c, w, r.ID, out, err);
  if (!processRuns(w)) {
    complain(err, "request " + r.ID + " (" + c.name +
                      ") queued: no tavesk runs on " + c.stateDir +
                      "; its next start carries it out");
    return kExitQueued;
  }
  print(out, "request " + r.ID + " (" + c.name +
                 ") queued; the camera carries it out within seconds (see "
                 "show)\n");
  return 0;
}

}  // namespace

int runCommand(const CtlCommand& c, const CtlWorld& w, std::FILE* out,
               std::FILE* err) {
  if (c.name == "show") return show(c, w, out, err);
  if (c.name == "parked") return listParked(c, w, out, err);
  if (c.name == "rewind" && c.toMS <= 0) {
    complain(err, "--to must be after 1970-01-01T00:00:00Z");
    return kExitUsage;
  }
  return request(c, w, out, err);
}

}  // namespace tavesk
