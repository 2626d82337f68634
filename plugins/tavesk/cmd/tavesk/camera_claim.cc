/*
 * Keeps a claim file for a camera, holding the absolute path of the state directory that owns it,
 * and handles the queued requests to take that claim over. readClaim compares the recorded path
 * with the configured directory, and writeClaim replaces it. takeOverRequests collects the IDs
 * that answerTakeOver later settles.
 */
#include "camera_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "exporter/requests.h"
#include "instance_locks.h"
#include "platform/atomic_file.h"
#include "platform/path.h"

namespace tavesk {

namespace {

// One path, or two spellings of one directory.
bool sameDir(const std::string& a, const std::string& b) {
  // Equal spellings match without touching the disk, so a directory that no longer exists still
  // equals itself. Otherwise device and inode must both agree, as inode numbers are unique only
  // within one filesystem.
  if (a == b) return true;
  struct stat sa;
  struct stat sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string absoluteDir(const std::string& dir) {
  if (!dir.empty() && dir.front() == '/') return platform::CleanPath(dir);
  char cwd[PATH_MAX];
  // Without a working directory the result stays relative.
  if (::getcwd(cwd, sizeof cwd) == nullptr) return platform::CleanPath(dir);
  return platform::CleanPath(platform::JoinPath(cwd, dir));
}

std::string claimPath(const Config& cfg) {
  return platform::JoinPath(cfg.claimDir, cameraFileName(cfg, ".claim"));
}

platform::Error readClaim(platform::FileSystem* fs, const Config& cfg,
                          Claim* out) {
  *out = Claim();
  std::string text;
  if (platform::Error err = fs->ReadFile(claimPath(cfg), &text)) {
    // A missing file counts as unclaimed, not as a failure: *out stays a default Claim, as it does
    // for an empty file.
    if (err.Is(platform::ErrorKind::kNotExist)) return platform::Error();
    return err;
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (text.empty()) return platform::Error();
  // Must come before the move below, which empties text.
  out->ours = sameDir(text, absoluteDir(cfg.stateDir));
  out->owner = std::move(text);
  return platform::Error();
}

platform::Error writeClaim(platform::FileSystem* fs, const Config& cfg) {
  return platform::WriteFileAtomic(
      fs, claimPath(cfg), absoluteDir(cfg.stateDir) + "\n",
      platform::AtomicWrite{
          .tempPrefix = ".claim-", .mode = 0640, .durable = true});
}

std::vector<std::string> takeOverRequests(platform::FileSystem* fs,
                                          const std::string& dir) {
  std::vector<exporter::Request> waiting;
  std::vector<std::string> ids;
  // A failed listing looks the same to the caller as no requests waiting.
  if (exporter::ListRequests(fs, dir, &waiting)) return ids;
  for (const exporter::Request& r : waiting) {
    if (r.Command == exporter::kClaimCommand) ids.push_back(r.ID);
  }
  return ids;
}

platform::Error answerTakeOver(platform::FileSystem* fs, const std::string& dir,
                               const std::vector<std::string>& ids,
                               const std::string& text, std::int64_t doneMS) {
  for (const std::string& id : ids) {
    // The outcome is saved before the request is removed, so a failure in between leaves the
    // request in place rather than gone without an answer. The first error ends the loop, with
    // later IDs untouched.
    if (platform::Error err = exporter::SaveOutcome(
            fs, dir,
            exporter::Outcome{.ID = id,
                              .Command = std::string(exporter::kClaimCommand),
                              .OK = true,
                              .Text = text,
                              .DoneMS = doneMS})) {
      return err;
    }
    if (platform::Error err = exporter::RemoveRequest(fs, dir, id)) return err;
  }
  return platform::Error();
}

}  // namespace tavesk
