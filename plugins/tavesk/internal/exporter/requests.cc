/*
 * Stores operator requests and their outcomes as one JSON file each in a camera's state directory,
 * and takes that directory's lock. Listing goes by file name: idOf picks the ID out of each name,
 * idsIn gathers the IDs, and the list functions then load and sort the records. A request is
 * saved, listed, answered through SaveOutcome and only then taken away with RemoveRequest. Files
 * can vanish between the listing and the load, so a missing file is passed over there.
 */
#include "exporter/requests.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "platform/dir_lock.h"
#include "platform/path.h"
#include "sidecar/statefile.h"

namespace exporter {

namespace json = platform::json;
using platform::Error;

namespace {

constexpr std::string_view kRequestPrefix = "request-";
constexpr std::string_view kOutcomePrefix = "outcome-";
constexpr std::string_view kSuffix = ".json";

// The ID in a file name "<prefix><id>.json", or empty when it is no such
// name (a temporary file, say).
std::string_view idOf(std::string_view name, std::string_view prefix) {
  // Neither prefix contains a dot, so prefix and suffix cannot overlap, and a name that passes
  // both tests is long enough for both cuts. "request-0a.json" gives "0a"; "request-.json" leaves
  // nothing and is refused below.
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return {};
  name.remove_prefix(prefix.size());
  name.remove_suffix(kSuffix.size());
  // The result points into `name`, so it lasts only as long as the caller's string.
  return ValidRequestID(name) ? name : std::string_view();
}

std::string pathIn(std::string_view dir, const std::string& name) {
  return platform::JoinPath(dir, name);
}

// The IDs of the files "<prefix><id>.json" in `dir`.
Error idsIn(platform::FileSystem* fs, std::string_view dir,
            std::string_view prefix, std::vector<std::string>* ids) {
  ids->clear();
  std::vector<std::string> names;
  if (Error err = fs->ListDir(dir, &names)) return err;
  for (const std::string& name : names) {
    const std::string_view id = idOf(name, prefix);
    // Copies the ID, because the view points into `names`, which ends with this function.
    if (!id.empty()) ids->emplace_back(id);
  }
  return Error();
}

}  // namespace

void WriteJSON(json::Writer& w, const StuckNote& n) {
  w.BeginObject();
  w.Key("delivery_id");
  w.String(n.DeliveryID);
  w.Key("since_ms");
  w.Int(n.SinceMS);
  w.Key("reason");
  w.String(n.Reason);
  w.EndObject();
}

void ReadJSON(json::Decoder& d, json::Reader& r, StuckNote* out) {
  d.Object(r, "stuck",
           {{"delivery_id", &out->DeliveryID},
            {"since_ms", &out->SinceMS},
            {"reason", &out->Reason}});
}

void WriteJSON(json::Writer& w, const Request& r) {
  w.BeginObject();
  w.Key("id");
  w.String(r.ID);
  w.Key("command");
  w.String(r.Command);
  w.Key("asked_ms");
  w.Int(r.AskedMS);
  w.Key("to_ms");
  w.Int(r.ToMS);
  w.Key("skip_forward");
  w.Bool(r.SkipForward);
  w.Key("delivery_id");
  w.String(r.DeliveryID);
  w.Key("all");
  w.Bool(r.All);
  w.Key("resolved");
  w.Bool(r.Resolved);
  // Target and targets are written even while Resolved is false; they then hold whatever the
  // request was made with, normally the defaults.
  w.Key("target");
  WriteJSON(w, r.Target);
  w.Key("targets");
  json::WriteJSON(w, r.Targets);
  w.EndObject();
}

void ReadJSON(json::Decoder& d, json::Reader& r, Request* out) {
  d.Object(r, "request",
           {{"id", &out->ID},
            {"command", &out->Command},
            {"asked_ms", &out->AskedMS},
            {"to_ms", &out->ToMS},
            {"skip_forward", &out->SkipForward},
            {"delivery_id", &out->DeliveryID},
            {"all", &out->All},
            {"resolved", &out->Resolved},
            {"target", &out->Target},
            {"targets", &out->Targets}});
}

void WriteJSON(json::Writer& w, const Outcome& o) {
  w.BeginObject();
  w.Key("id");
  w.String(o.ID);
  w.Key("command");
  w.String(o.Command);
  w.Key("ok");
  w.Bool(o.OK);
  w.Key("text");
  w.String(o.Text);
  w.Key("done_ms");
  w.Int(o.DoneMS);
  w.EndObject();
}

void ReadJSON(json::Decoder& d, json::Reader& r, Outcome* out) {
  d.Object(r, "outcome",
           {{"id", &out->ID},
            {"command", &out->Command},
            {"ok", &out->OK},
            {"text", &out->Text},
            {"done_ms", &out->DoneMS}});
}

bool ValidRequestID(std::string_view id) {
  // The empty check is needed because all_of is true for an empty range. "0f3a" passes; "0F3A",
  // "a.b" and a text of 33 digits do not.
  return !id.empty() && id.size() <= 32 &&
         std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The inverse of idOf for valid IDs: "0a" gives "request-0a.json". The ID is not checked here, and
// a file named with an invalid one would never be listed.
std::string RequestFile(std::string_view id) {
  return std::string(kRequestPrefix) + std::string(id) + std::string(kSuffix);
}

std::string OutcomeFile(std::string_view id) {
  return std::string(kOutcomePrefix) + std::string(id) + std::string(kSuffix);
}

Error SaveRequest(platform::FileSystem* fs, std::string_view dir,
                  const Request& r) {
  // The name depends only on the ID, so saving a request again, as when it has been resolved,
  // replaces the waiting file instead of adding a second.
  return sidecar::SaveJSONAtomic(pathIn(dir, RequestFile(r.ID)), "request", r,
                                 fs);
}

Error ListRequests(platform::FileSystem* fs, std::string_view dir,
                   std::vector<Request>* out) {
  out->clear();
  std::vector<std::string> ids;
  if (Error err = idsIn(fs, dir, kRequestPrefix, &ids)) return err;
  for (const std::string& id : ids) {
    Request r;
    bool found = false;
    Error err = sidecar::LoadJSON(pathIn(dir, RequestFile(id)), "request", &r,
                                  &found, fs);
    if (!found && !err) continue;  // carried out meanwhile
    if (err || r.ID != id) {
      r = Request();
      r.ID = id;
    }
    out->push_back(std::move(r));
  }
  // The ID breaks ties, so the order does not depend on the directory listing: (5, "b"), (5, "a"),
  // (3, "c") come out as c, a, b.
  std::sort(out->begin(), out->end(), [](const Request& a, const Request& b) {
    return std::tie(a.AskedMS, a.ID) < std::tie(b.AskedMS, b.ID);
  });
  return Error();
}

Error RemoveRequest(platform::FileSystem* fs, std::string_view dir,
                    std::string_view id) {
  Error err = fs->Remove(pathIn(dir, RequestFile(id)));
  // Makes removal repeatable: a process that stopped after removing the file can ask again and
  // still succeed.
  return err.Is(platform::ErrorKind::kNotExist) ? Error() : err;
}

bool AnyRequest(platform::FileSystem* fs, std::string_view dir) {
  std::vector<std::string> ids;
  // An error from idsIn converts to true, so a directory that cannot be listed gives false. Names
  // alone count, so a request with unreadable content still gives true.
  return !idsIn(fs, dir, kRequestPrefix, &ids) && !ids.empty();
}

Error SaveOutcome(platform::FileSystem* fs, std::string_view dir,
                  const Outcome& o) {
  if (Error err = sidecar::SaveJSONAtomic(pathIn(dir, OutcomeFile(o.ID)),
                                          "outcome", o, fs)) {
    return err;
  }
  std::vector<Outcome> kept;
  // The new outcome is already in place, so trouble with the tidying is not reported as a failed
  // save.
  if (ListOutcomes(fs, dir, &kept)) return Error();
  // Old outcomes only inform `show`: one that cannot be removed now is
  // removed with a later one.
  for (std::size_t i = kKeptOutcomes; i < kept.size(); ++i) {
    fs->Remove(pathIn(dir, OutcomeFile(kept[i].ID))).IgnoreError();
  }
  return Error();
}

Error LoadOutcome(platform::FileSystem* fs, std::string_view dir,
                  std::string_view id, Outcome* out, bool* found) {
  *out = Outcome();
  return sidecar::LoadJSON(pathIn(dir, OutcomeFile(id)), "outcome", out, found,
                           fs);
}

Error ListOutcomes(platform::FileSystem* fs, std::string_view dir,
                   std::vector<Outcome>* out) {
  out->clear();
  std::vector<std::string> ids;
  if (Error err = idsIn(fs, dir, kOutcomePrefix, &ids)) return err;
  for (const std::string& id : ids) {
    Outcome o;
    bool found = false;
    // Skips a file that fails to load as well as one removed since the listing, so one bad outcome
    // does not hide the others.
    if (LoadOutcome(fs, dir, id, &o, &found) || !found) continue;
    out->push_back(std::move(o));
  }
  std::sort(out->begin(), out->end(), [](const Outcome& a, const Outcome& b) {
    // The operands are swapped to sort downwards: (5, "a"), (5, "b"), (9, "c") come out as c, b,
    // a. SaveOutcome depends on this order to drop the oldest.
    return std::tie(b.DoneMS, b.ID) < std::tie(a.DoneMS, a.ID);
  });
  return Error();
}

platform::Error LockStateDir(platform::FileSystem* fs, platform::Clock* clock,
                             std::string_view dir,
                             std::chrono::milliseconds wait, int* fd) {
  const std::string path = platform::JoinPath(dir, kLockFile);
  platform::Error err = platform::LockFile(fs, clock, path, 0600, wait, fd);
  if (err.Is(platform::ErrorKind::kLocked)) {
    // Rewords the message but keeps the kind, so callers can still tell a held lock from other
    // failures.
    return platform::Error::Msg(
        "lock " + std::string(dir) + ": held by another process",
        platform::ErrorKind::kLocked);
  }
  // Success leaves here as well, as an empty error.
  return err;
}

}  // namespace exporter
