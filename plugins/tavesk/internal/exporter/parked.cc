/*
 * Keeps the parked list twice, as a file with one JSON object a line and as a ParkedList in memory
 * that describes that file. LoadParked builds the list; AppendParked and CutParked then work at
 * the file's end, and RewriteParked replaces the whole file. These three touch the list only after
 * the file work has succeeded, so an error leaves it as it was. The list's `bytes` and
 * `endsMidLine` carry the file's end from one call to the next, so the same list must go with the
 * same path.
 */
#include "exporter/parked.h"

#include <algorithm>
#include <unordered_set>

#include "platform/atomic_file.h"
#include "platform/path.h"

namespace exporter {

namespace json = platform::json;
using platform::Error;

void ParkedEvent::FailedAgain(const Error& err, std::int64_t nowMS) {
  ++Attempts;
  LastFailureMS = nowMS;
  LastError = err.message();
}

void WriteJSON(json::Writer& w, const ParkedEvent& p) {
  w.BeginObject();
  w.Key("delivery_id");
  w.String(p.DeliveryID);
  w.Key("time_ms");
  w.Int(p.TimeMS);
  w.Key("first_failure_ms");
  w.Int(p.FirstFailureMS);
  w.Key("last_failure_ms");
  w.Int(p.LastFailureMS);
  w.Key("attempts");
  w.Int(p.Attempts);
  w.Key("last_error");
  w.String(p.LastError);
  w.Key("body");
  // The body goes in as a JSON string, not as a nested object, so that its own spacing, key order
  // and escapes survive the round trip.
  w.String(p.Body);
  w.EndObject();
}

// The keys must match those WriteJSON puts out, or lines already on disk would lose the field.
void ReadJSON(json::Decoder& d, json::Reader& r, ParkedEvent* p) {
  d.Object(r, "parked",
           {{"delivery_id", &p->DeliveryID},
            {"time_ms", &p->TimeMS},
            {"first_failure_ms", &p->FirstFailureMS},
            {"last_failure_ms", &p->LastFailureMS},
            {"attempts", &p->Attempts},
            {"last_error", &p->LastError},
            {"body", &p->Body}});
}

bool ParkedList::Has(std::string_view deliveryID) const {
  return std::any_of(events.begin(), events.end(), [&](const ParkedEvent& ev) {
    return ev.DeliveryID == deliveryID;
  });
}

Error LoadParked(std::string_view path, ParkedList* out,
                 platform::FileSystem* fs) {
  *out = ParkedList();
  std::string raw;
  if (Error err = fs->ReadFile(path, &raw)) {
    // `bytes` stays 0 here, which AppendParked later takes to mean that its write makes the file.
    if (err.Is(platform::ErrorKind::kNotExist)) return Error();
    return Error::Wrap("read parked", err);
  }
  ParkedList list;
  list.bytes = static_cast<std::int64_t>(raw.size());
  list.endsMidLine = !raw.empty() && raw.back() != '\n';
  std::unordered_set<std::string> ids;
  std::string_view rest = raw;
  for (std::int64_t number = 1; !rest.empty(); ++number) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be read for ever.
    rest = end == std::string_view::npos ? std::string_view()
                                         : rest.substr(end + 1);
    if (line.empty()) continue;
    ParkedEvent ev;
    // An object without an ID counts as unreadable too, since repeats and lookups go by the ID.
    if (json::Unmarshal(line, &ev) || ev.DeliveryID.empty()) {
      list.unreadable.push_back({number, std::string(line)});
    } else if (!ids.insert(ev.DeliveryID).second) {
      // A repeat leaves the list but not the file: its bytes stay in `bytes` until a rewrite.
      ++list.folded;
    } else {
      list.events.push_back(std::move(ev));
    }
  }
  *out = std::move(list);
  return Error();
}

namespace {

// Flushes the directory of `path`, so that a name made or removed there
// lasts.
Error syncDir(std::string_view path, platform::FileSystem* fs) {
  const std::string dir = platform::DirPath(path);
  int fd = -1;
  if (Error err = fs->OpenDir(dir, &fd)) return err;
  Error err = fs->Sync(fd, dir);
  fs->Close(fd, dir).IgnoreError();
  return err;
}

// Writes `line` at the end of the file and flushes it, and the directory
// when the file is new.
Error appendDurably(std::string_view path, std::string_view line, bool isNew,
                    platform::FileSystem* fs) {
  int fd = -1;
  if (Error err = fs->OpenAppend(path, &fd)) return err;
  // After a failure the descriptor is still closed, but the first error is the one reported.
  if (Error err = fs->Write(fd, path, line)) {
    fs->Close(fd, path).IgnoreError();
    return err;
  }
  if (Error err = fs->Sync(fd, path)) {
    fs->Close(fd, path).IgnoreError();
    return err;
  }
  if (Error err = fs->Close(fd, path)) return err;
  // The directory comes last, once the line itself is flushed: the new name then leads to a
  // complete file.
  return isNew ? syncDir(path, fs) : Error();
}

// Cuts the file to `size` and flushes it; cut to nothing, the file goes,
// as if it had never been made.
Error cutDurably(std::string_view path, std::int64_t size,
                 platform::FileSystem* fs) {
  if (size == 0) {
    if (Error err = fs->Remove(path)) return err;
    // Without this flush a crash could bring the removed name back.
    return syncDir(path, fs);
  }
  int fd = -1;
  if (Error err = fs->OpenAppend(path, &fd)) return err;
  Error err = fs->Truncate(fd, path, size);
  if (!err) err = fs->Sync(fd, path);
  if (err) {
    fs->Close(fd, path).IgnoreError();
    return err;
  }
  return fs->Close(fd, path);
}

}  // namespace

Error AppendParked(std::string_view path, const ParkedEvent& ev,
                   ParkedList* list, platform::FileSystem* fs) {
  const auto listed = std::find_if(
      list->events.begin(), list->events.end(),
      [&](const ParkedEvent& p) { return p.DeliveryID == ev.DeliveryID; });
  if (listed != list->events.end()) {
    // Only time and body are compared. An event offered again with 9 attempts, where the list has
    // 3, still succeeds and the listed record keeps its 3.
    if (listed->TimeMS == ev.TimeMS && listed->Body == ev.Body) return Error();
    // Another event under the same ID (the same event at a later time):
    // parking it would take the first one's place or share its removal.
    return Error::Msg("parked list holds " + ev.DeliveryID +
                      " already, for its event of " +
                      std::to_string(listed->TimeMS) + " ms");
  }
  std::string line = json::Marshal(ev);
  line.push_back('\n');
  // A line that a crash cut short is ended first, so it stays one bad line.
  if (list->endsMidLine) line.insert(line.begin(), '\n');
  const auto count = static_cast<std::int64_t>(list->events.size());
  // The line's size includes its line feed and any put before it. Unreadable and repeated lines
  // count towards the bytes, though not towards the events.
  const std::int64_t bytes = list->bytes + static_cast<std::int64_t>(line.size());
  // Exactly at a bound is still allowed: with 9,999 events one more fits, with 10,000 it is
  // refused.
  if (count + 1 > kMaxParkedEvents || bytes > kMaxParkedBytes) {
    return Error::Msg("parked list is full (" + std::to_string(count) +
                      " events, " + std::to_string(list->bytes) +
                      " bytes; at most " + std::to_string(kMaxParkedEvents) +
                      " events and " + std::to_string(kMaxParkedBytes) +
                      " bytes)");
  }
  if (Error err = appendDurably(path, line, list->bytes == 0, fs)) {
    return Error::Wrap("append parked", err);
  }
  list->events.push_back(ev);
  list->bytes = bytes;
  list->endsMidLine = false;
  return Error();
}

Error CutParked(std::string_view path, const ParkedMark& mark,
                ParkedList* list, platform::FileSystem* fs) {
  // An equal size means that nothing was written since the mark, as when the event was already
  // listed, so the file is not touched.
  if (list->bytes == mark.bytes) return Error();
  if (Error err = cutDurably(path, mark.bytes, fs)) {
    return Error::Wrap("take back parked", err);
  }
  // Appends only add at the back, so shrinking to the marked count drops just the events added
  // since.
  list->events.resize(mark.events);
  list->bytes = mark.bytes;
  // A line feed that an append put after a cut-short line went with the cut, so the next append
  // must add it again.
  list->endsMidLine = mark.endsMidLine;
  return Error();
}

// Unreadable lines come first, which lets RewriteParked number them by their index alone. Ending
// each one keeps a cut-short line from running into the event after it.
std::string ParkedText(const ParkedList& list) {
  std::string text;
  for (const UnreadableLine& bad : list.unreadable) {
    text += bad.text;
    text.push_back('\n');
  }
  for (const ParkedEvent& ev : list.events) {
    text += json::Marshal(ev);
    text.push_back('\n');
  }
  return text;
}

namespace {

Error writeParked(std::string_view path, std::string_view text,
                  platform::FileSystem* fs) {
  if (Error err = platform::WriteFileAtomic(
          fs, path, text,
          {.tempPrefix = ".parked-", .mode = {}, .durable = true})) {
    return Error::Wrap("save parked", err);
  }
  return Error();
}

}  // namespace

// The list is not changed, so its `bytes` and `endsMidLine` may no longer fit the file; to go on
// appending, use RewriteParked or load again.
Error SaveParked(std::string_view path, const ParkedList& list,
                 platform::FileSystem* fs) {
  return writeParked(path, ParkedText(list), fs);
}

Error RewriteParked(std::string_view path, ParkedList* list,
                    platform::FileSystem* fs) {
  const std::string text = ParkedText(*list);
  if (Error err = writeParked(path, text, fs)) return err;
  list->bytes = static_cast<std::int64_t>(text.size());
  list->endsMidLine = false;
  for (std::size_t i = 0; i < list->unreadable.size(); ++i) {
    list->unreadable[i].line = static_cast<std::int64_t>(i) + 1;
  }
  return Error();
}

}  // namespace exporter
