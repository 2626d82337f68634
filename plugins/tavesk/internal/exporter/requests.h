#pragma once

// The camera's state directory as two programs share it: the names of its
// files, and the operator's requests that tavesk-ctl leaves there for the
// camera's own process to carry out, each with the outcome the process
// records in reply. A request holds no secret: the process acts with its own
// settings.
//
// A request is "request-<id>.json" and its outcome "outcome-<id>.json", each
// put in place in one step and flushed. The process records the outcome
// before it removes the request, so a request whose outcome exists was
// carried out, whatever stopped the process in between.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/records.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/json_decode.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace exporter {

// The files of a state directory.
inline constexpr std::string_view kCursorFile = "cursor.json";
inline constexpr std::string_view kParkedFile = "parked.jsonl";
// Present only while the camera is stuck on an event; see StuckNote.
inline constexpr std::string_view kStuckFile = "stuck.json";

// The file whose lock the camera's process holds for as long as it runs on
// the directory, and by which tavesk-ctl tells whether one runs. Only the
// directory's owner can open it (mode 0600), so no other user can hold it,
// whatever the directory's own mode.
inline constexpr std::string_view kLockFile = "tavesk.lock";

// Locks the state directory `dir` through its lock file, made when missing,
// waiting up to `wait` while another process holds it; errors as
// platform::LockFile gives them, except that a lock held elsewhere is
// "lock <dir>: held by another process" (kLocked).
platform::Error LockStateDir(platform::FileSystem* fs, platform::Clock* clock,
                             std::string_view dir,
                             std::chrono::milliseconds wait, int* fd);

// The request that moves a camera to this state directory from the one its
// claim names; the process carries it out at its start, before it would
// refuse the camera.
inline constexpr std::string_view kClaimCommand = "claim";

// What an operator asks. Times are Unix milliseconds.
struct Request {
  std::string ID;       // drawn by tavesk-ctl: lower-case hexadecimal
  std::string Command;  // "rewind", "skip", "redeliver", "drop" or "claim"
  std::int64_t AskedMS = 0;
  std::int64_t ToMS = 0;        // rewind
  bool SkipForward = false;     // rewind
  std::string DeliveryID;       // drop: the one event, unless All
  bool All = false;             // drop
  // Filled in by the process, and saved, before it changes anything, so
  // that a request carried out again after a crash does exactly the same:
  // skip's event, and the delivery IDs that drop and redeliver act on.
  bool Resolved = false;
  Event Target;
  std::vector<std::string> Targets;
};

// What became of a request.
struct Outcome {
  std::string ID;
  std::string Command;
  bool OK = false;
  // What was done, or why it failed, as tavesk-ctl prints it.
  std::string Text;
  std::int64_t DoneMS = 0;
};

// The event a camera is stuck on, as its process last saw it.
struct StuckNote {
  std::string DeliveryID;
  std::int64_t SinceMS = 0;  // its first failure of those in a row
  std::string Reason;        // how its last delivery ended
};

void WriteJSON(platform::json::Writer& w, const StuckNote& n);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r,
              StuckNote* out);
void WriteJSON(platform::json::Writer& w, const Request& r);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r,
              Request* out);
void WriteJSON(platform::json::Writer& w, const Outcome& o);
void ReadJSON(platform::json::Decoder& d, platform::json::Reader& r,
              Outcome* out);

// Whether `id` can name a request: 1 to 32 lower-case hexadecimal digits,
// so that it never changes what a file name means.
bool ValidRequestID(std::string_view id);
// The file names of request `id` and of its outcome.
std::string RequestFile(std::string_view id);
std::string OutcomeFile(std::string_view id);

// Puts `r` in place in the state directory `dir`, flushed.
platform::Error SaveRequest(platform::FileSystem* fs, std::string_view dir,
                            const Request& r);
// The requests waiting in `dir`, oldest first. A request file that cannot be
// read is returned as a request with only its ID, so that the process
// answers it rather than leave tavesk-ctl waiting.
platform::Error ListRequests(platform::FileSystem* fs, std::string_view dir,
                             std::vector<Request>* out);
// Removes request `id` from `dir`; one already gone is no error.
platform::Error RemoveRequest(platform::FileSystem* fs, std::string_view dir,
                              std::string_view id);
// Whether any request waits in `dir`: one listing, no file read.
bool AnyRequest(platform::FileSystem* fs, std::string_view dir);

// Puts `o` in place in `dir`, flushed, and removes the oldest outcomes
// beyond kKeptOutcomes.
inline constexpr std::size_t kKeptOutcomes = 20;
platform::Error SaveOutcome(platform::FileSystem* fs, std::string_view dir,
                            const Outcome& o);
// Reads the outcome of request `id`; *found is false while there is none.
platform::Error LoadOutcome(platform::FileSystem* fs, std::string_view dir,
                            std::string_view id, Outcome* out, bool* found);
// The outcomes kept in `dir`, newest first; unreadable ones are left out.
platform::Error ListOutcomes(platform::FileSystem* fs, std::string_view dir,
                             std::vector<Outcome>* out);

}  // namespace exporter
