#pragma once

// A camera's claim: the one state directory the camera belongs to, kept in
// the box-wide claim directory across restarts and boots. A second state
// directory for the same camera (a copied settings file) starts from an
// empty cursor and would deliver every event again, so it is refused at
// every start, whichever starts first, also while the first one is stopped.
// Moving a camera on purpose is a request left in the new state directory
// (tavesk-ctl claim), carried out at its next start.

#include <cstdint>
#include <string>
#include <vector>

#include "config.h"
#include "platform/error.h"
#include "platform/fs.h"

namespace tavesk {

// The claim file of a camera: "<claim dir>/camera-<hash>.claim", holding
// the state directory's absolute path and a line feed.
std::string claimPath(const Config& cfg);

// What the claim of cfg's camera says.
struct Claim {
  std::string owner;  // the state directory it names; empty: none yet
  bool ours = false;  // `owner` is cfg.stateDir, however either is spelled
};

// Reads the claim of cfg's camera. Errors: reading the file (a link, a FIFO
// or anything but a regular file is one).
platform::Error readClaim(platform::FileSystem* fs, const Config& cfg,
                          Claim* out);

// Makes cfg.stateDir the camera's, in one step, flushed, readable by the
// claim directory's group (the other instances) and by no one else. Only
// under the camera's lock, so that no other process reads or writes the
// claim meanwhile.
platform::Error writeClaim(platform::FileSystem* fs, const Config& cfg);

// The IDs of the requests waiting in the state directory `dir` that ask to
// take the camera over; none when they cannot be listed.
std::vector<std::string> takeOverRequests(platform::FileSystem* fs,
                                          const std::string& dir);

// Records the outcome of each of those requests, done with `text`, and
// removes them.
platform::Error answerTakeOver(platform::FileSystem* fs, const std::string& dir,
                               const std::vector<std::string>& ids,
                               const std::string& text, std::int64_t doneMS);

// The state directory as a claim names it: absolute and cleaned.
std::string absoluteDir(const std::string& dir);

}  // namespace tavesk
