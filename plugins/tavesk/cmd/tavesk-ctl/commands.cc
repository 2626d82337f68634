#include "commands.h"

#include <unistd.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "config.h"
#include "exporter/events.h"
#include "exporter/exporter.h"
#include "exporter/parked.h"
#include "exporter/records.h"
#include "platform/clock.h"
#include "platform/context.h"
#include "platform/dir_lock.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "sidecar/runtime.h"
#include "sidecar/webhook.h"
#include "times.h"

namespace tavesk {

namespace {

// The files of the state directory, which is the working directory.
constexpr char kCursor[] = "cursor.json";
constexpr char kParked[] = "parked.jsonl";
constexpr std::chrono::seconds kRequestTimeout{15};

platform::FileSystem* FS() { return platform::FileSystem::Default(); }

// The recorder and the webhook get the same time-out as in tavesk.
platform::ClientOptions requestOptions() {
  platform::ClientOptions options;
  options.timeout = kRequestTimeout;
  return options;
}

void print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
}

// A line on standard error, named as this program's.
void complain(std::FILE* err, const std::string& text) {
  print(err, "tavesk-ctl: " + text);
}

// Holds the state directory's lock for the life of a changing command.
class HeldLock {
 public:
  HeldLock() = default;
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // False, with the reason in *why, when a process holds it.
  bool Take(std::string* why) {
    platform::Error err = platform::LockDir(platform::FileSystem::Default(),
                                            platform::Clock::Default(), ".",
                                            std::chrono::milliseconds(0), &fd_);
    if (err) *why = err.message();
    return !err;
  }

 private:
  int fd_ = -1;
};

int busy(const CtlCommand& c, std::FILE* err) {
  complain(err, c.stateDir +
                    " is in use: a tavesk process is running on it; stop it "
                    "first (systemctl stop tavesk@CAMERA)\n");
  return kExitBusy;
}

int failed(std::FILE* err, const std::string& what, const platform::Error& e) {
  complain(err, what + ": " + e.message() + "\n");
  return kExitFailed;
}

// Reads the parked list; on failure tells why and returns the exit status,
// otherwise 0.
int loadParked(exporter::ParkedList* parked, std::FILE* err) {
  if (platform::Error e = exporter::LoadParked(kParked, parked, FS())) {
    return failed(err, "load parked", e);
  }
  return 0;
}

int show(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  exporter::Cursor cursor;
  if (platform::Error e = exporter::LoadCursor(kCursor, &cursor)) {
    return failed(err, "load cursor", e);
  }
  exporter::ParkedList parked;
  if (int status = loadParked(&parked, err)) return status;
  std::string text = "state directory: " + c.stateDir + "\n";
  if (cursor.FromMS == 0) {
    text += "position: none stored (the next start begins at its look-back)\n";
  } else {
    text += "position: " + formatTimeMS(cursor.FromMS) + " (" +
            std::to_string(cursor.FromMS) + " ms)\n";
    text += "delivered at that time:";
    for (const std::string& id : cursor.SeenIDs) text += " " + platform::TerminalSafe(id);
    text += cursor.SeenIDs.empty() ? " none\n" : "\n";
  }
  std::string why;
  HeldLock probe;
  text += std::string("process: ") +
          (probe.Take(&why) ? "none holds the directory\n"
                            : "running (the directory is locked)\n");
  text += "parked: " + std::to_string(parked.events.size()) + " events";
  if (!parked.events.empty()) {
    text += ", oldest " + formatTimeMS(parked.events.front().TimeMS) + " (" +
            platform::TerminalSafe(parked.events.front().DeliveryID) + ")";
  }
  text += "\n";
  if (!parked.unreadable.empty()) {
    text += "parked: " + std::to_string(parked.unreadable.size()) +
            " unreadable lines (an append cut short), skipped\n";
  }
  print(out, text);
  return 0;
}

int rewind(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  exporter::Cursor cursor;
  if (platform::Error e = exporter::LoadCursor(kCursor, &cursor)) {
    return failed(err, "load cursor", e);
  }
  if (c.toMS <= 0) {
    complain(err, "--to must be after 1970-01-01T00:00:00Z\n");
    return kExitUsage;
  }
  if (cursor.FromMS != 0 && c.toMS > cursor.FromMS && !c.skipForward) {
    complain(err, formatTimeMS(c.toMS) + " is after the position " +
                      formatTimeMS(cursor.FromMS) +
                      ": moving forward never delivers the events in between; "
                      "add --skip-forward to do it all the same\n");
    return kExitFailed;
  }
  // No ID is seen at the new time, so every event from it on goes out
  // again, under its own delivery ID.
  exporter::Cursor next;
  next.FromMS = c.toMS;
  if (platform::Error e = exporter::SaveCursor(kCursor, next)) {
    return failed(err, "save cursor", e);
  }
  print(out, "position: " + formatTimeMS(c.toMS) + " (" +
                 std::to_string(c.toMS) +
                 " ms); the next start delivers every event from then on\n");
  return 0;
}

int listParked(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  exporter::ParkedList parked;
  if (int status = loadParked(&parked, err)) return status;
  std::string text;
  for (const exporter::ParkedEvent& ev : parked.events) {
    if (c.json) {
      text += platform::json::Marshal(ev) + "\n";
    } else {
      text += formatTimeMS(ev.TimeMS) + "  " + platform::TerminalSafe(ev.DeliveryID) +
              "  attempts=" + std::to_string(ev.Attempts) + "  " +
              platform::TerminalSafe(ev.LastError) + "\n";
    }
  }
  print(out, text);
  return 0;
}

int drop(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  exporter::ParkedList parked;
  if (int status = loadParked(&parked, err)) return status;
  std::vector<exporter::ParkedEvent> kept;
  std::size_t dropped = 0;
  for (exporter::ParkedEvent& ev : parked.events) {
    if (c.all || ev.DeliveryID == c.id) {
      ++dropped;
    } else {
      kept.push_back(std::move(ev));
    }
  }
  if (dropped == 0 && !c.all) {
    complain(err, std::string("no parked event has the delivery ID ") +
                      platform::TerminalSafe(c.id) + "\n");
    return kExitFailed;
  }
  parked.events = std::move(kept);
  if (platform::Error e = exporter::SaveParked(kParked, parked, FS())) {
    return failed(err, "save parked", e);
  }
  print(out, "dropped " + std::to_string(dropped) + " parked events; " +
                 std::to_string(parked.events.size()) + " left\n");
  return 0;
}

// The camera's settings, as tavesk would read them in this directory: the
// directory is the one given on the command line, whatever a service
// manager's STATE_DIRECTORY in this environment says.
bool loadSettings(const CtlCommand& c, Config* cfg, std::FILE* err) {
  const platform::EnvLookup lookup = [&](const char* name) {
    if (std::string_view(name) == "OMRIK_PLUGIN_STATE_DIR") {
      return std::string(".");
    }
    if (std::string_view(name) == "STATE_DIRECTORY") return std::string();
    return c.settings(name);
  };
  if (platform::Error e = configFromEnv(cfg, lookup)) {
    complain(err, std::string("settings: ") + e.message() +
                      " (give the camera's env file with --env FILE)\n");
    return false;
  }
  return true;
}

int redeliver(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  Config cfg;
  if (!loadSettings(c, &cfg, err)) return kExitUsage;
  exporter::ParkedList parked;
  if (int status = loadParked(&parked, err)) return status;
  platform::Client client(requestOptions());
  const sidecar::Webhook hook{.Client = &client,
                              .URL = cfg.webhookURL,
                              .Secret = cfg.webhookSecret,
                              .PluginID = std::string(exporter::kPluginID),
                              .StandardKey = cfg.webhookStandardKey};
  std::vector<exporter::ParkedEvent>& events = parked.events;
  while (!events.empty()) {
    exporter::ParkedEvent& ev = events.front();
    if (platform::Error e = hook.PostBody(platform::Context::Background(),
                                          ev.DeliveryID, ev.Body)) {
      complain(err, std::string("redeliver ") + platform::TerminalSafe(ev.DeliveryID) +
                        ": " + e.message() + "; " +
                        std::to_string(events.size()) +
                        " events stay parked\n");
      // The list shows the operator this failure, not the one it was
      // parked for.
      ev.FailedAgain(e, c.nowMS());
      if (platform::Error saveErr =
              exporter::SaveParked(kParked, parked, FS())) {
        return failed(err, "save parked", saveErr);
      }
      return kExitFailed;
    }
    const std::string id = ev.DeliveryID;
    events.erase(events.begin());
    if (platform::Error e = exporter::SaveParked(kParked, parked, FS())) {
      // Accepted, but still listed: a later redelivery sends it again.
      return failed(err, "save parked", e);
    }
    print(out, "redelivered " + platform::TerminalSafe(id) + "\n");
  }
  return 0;
}

int skip(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  Config cfg;
  if (!loadSettings(c, &cfg, err)) return kExitUsage;
  exporter::Cursor cursor;
  if (platform::Error e = exporter::LoadCursor(kCursor, &cursor)) {
    return failed(err, "load cursor", e);
  }
  if (cursor.FromMS == 0) {
    complain(err, "no position stored: nothing to skip\n");
    return kExitFailed;
  }
  exporter::ParkedList parked;
  if (int status = loadParked(&parked, err)) return status;
  platform::Client client(requestOptions());
  const exporter::EventsQuery query{
      .Recorder = sidecar::Runtime{&client, cfg.omrikBaseURL, cfg.omrikToken},
      .CameraID = cfg.cameraID,
      .EventType = cfg.eventType,
      .After = cursor,
      .ToMS = c.nowMS() - cfg.settle.count(),
      .Limit = 100};
  exporter::EventPage page;
  if (platform::Error e = exporter::fetchEvents(platform::Context::Background(),
                                                query, &page)) {
    return failed(err, "skip", e);
  }
  exporter::Event ev;
  bool found = false;
  for (exporter::EventPage::Walk walk(page); walk.Next(&ev);) {
    if (!cursor.alreadyDelivered(ev)) {
      found = true;
      break;
    }
  }
  if (!found) {
    complain(err, "no undelivered event after the position: nothing to skip\n");
    return kExitFailed;
  }
  const exporter::WebhookPayload payload{
      std::string(exporter::kPluginID), cfg.cameraID,
      exporter::deliveryID(cfg.cameraID, ev.ID), ev};
  exporter::ParkedEvent p{.DeliveryID = payload.DeliveryID,
                          .TimeMS = ev.TimeMS,
                          .FirstFailureMS = c.nowMS(),
                          .LastFailureMS = c.nowMS(),
                          .Attempts = 0,
                          .LastError = "skipped by tavesk-ctl",
                          .Body = {}};
  p.Body = platform::json::Marshal(payload);
  // Parked for good before the position moves past it.
  if (platform::Error e = exporter::AppendParked(kParked, p, &parked, FS())) {
    return failed(err, "skip", e);
  }
  if (platform::Error e =
          exporter::SaveCursor(kCursor, std::move(cursor).afterDelivery(ev))) {
    return failed(err, "save cursor", e);
  }
  print(out, "parked " + platform::TerminalSafe(p.DeliveryID) + " of " +
                 formatTimeMS(ev.TimeMS) +
                 "; the next start goes on after it\n");
  return 0;
}

}  // namespace

int runCommand(const CtlCommand& c, std::FILE* out, std::FILE* err) {
  if (c.name == "show") return show(c, out, err);
  if (c.name == "parked") return listParked(c, out, err);
  HeldLock lock;
  std::string why;
  if (!lock.Take(&why)) {
    if (why.ends_with("held by another process")) return busy(c, err);
    complain(err, why + "\n");
    return kExitFailed;
  }
  if (c.name == "rewind") return rewind(c, out, err);
  if (c.name == "drop") return drop(c, out, err);
  if (c.name == "redeliver") return redeliver(c, out, err);
  if (c.name == "skip") return skip(c, out, err);
  complain(err, std::string("unknown command ") + c.name + "\n");
  return kExitUsage;
}

}  // namespace tavesk
