/*
 * Fills a new temporary file beside the target and renames it over the target. WriteFileAtomic
 * hands the work to Write, which runs CreateTemp, Fill, the rename and, for durable writes,
 * SyncDir, and stops at the first error. A Failure carries that error up together with its step.
 */
#include "platform/atomic_file.h"

#include "platform/path.h"

namespace platform {

namespace {

constexpr int kMaxCreateAttempts = 10000;

// A step's error, and which step it was.
struct Failure {
  Error err;
  AtomicStep step = AtomicStep::kCreate;
  explicit operator bool() const { return static_cast<bool>(err); }
};

Error CreateTemp(FileSystem* fs, const std::string& dir,
                 const std::string& prefix, std::string* path, int* fd) {
  Error err;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    std::string candidate =
        JoinPath(dir, prefix + std::to_string(fs->Random32()));
    err = fs->CreateExclusive(candidate, fd);
    if (!err) {
      *path = std::move(candidate);
      return Error();
    }
    // Only a taken name is worth another draw; any other error ends the loop at once.
    if (!err.Is(ErrorKind::kExist)) return err;
  }
  return Error::WithCause(
      "open " + JoinPath(dir, prefix + "*") + ": file already exists", err);
}

// Everything that needs the open descriptor, which is closed on every way
// out.
Failure Fill(FileSystem* fs, int fd, const std::string& tmp,
             std::string_view text, const AtomicWrite& how) {
  Failure f;
  // The step is stored even on success. Only `err` decides whether `f` counts as a failure, so the
  // next step may overwrite it.
  if (how.mode) f = {fs->SetMode(fd, tmp, *how.mode), AtomicStep::kMode};
  if (!f) f = {fs->Write(fd, tmp, text), AtomicStep::kWrite};
  if (!f && how.durable) f = {fs->Sync(fd, tmp), AtomicStep::kSync};
  if (f) {
    // The earlier error is the one to report, so the result of this close is dropped.
    fs->Close(fd, tmp).IgnoreError();
    return f;
  }
  return {fs->Close(fd, tmp), AtomicStep::kClose};
}

// Makes the rename durable by flushing the directory.
Failure SyncDir(FileSystem* fs, const std::string& dir) {
  int fd = -1;
  // The new content is in place already; only its durability is unconfirmed.
  if (fs->OpenDir(dir, &fd)) return {};
  if (Error err = fs->Sync(fd, dir)) {
    fs->Close(fd, dir).IgnoreError();
    return {err, AtomicStep::kSyncDir};
  }
  return {fs->Close(fd, dir), AtomicStep::kCloseDir};
}

Failure Write(FileSystem* fs, std::string_view path, std::string_view text,
              const AtomicWrite& how) {
  const std::string dir = DirPath(path);
  std::string tmp;
  int fd = -1;
  if (Error err = CreateTemp(fs, dir, how.tempPrefix, &tmp, &fd)) {
    return {err, AtomicStep::kCreate};
  }
  Failure f = Fill(fs, fd, tmp, text, how);
  if (!f) f = {fs->Rename(tmp, path), AtomicStep::kRename};
  if (f) {
    // Reached only while the temporary name may still exist; once the rename succeeds, a SyncDir
    // failure has no file to remove.
    fs->Remove(tmp).IgnoreError();
    return f;
  }
  return how.durable ? SyncDir(fs, dir) : Failure{};
}

}  // namespace

Error WriteFileAtomic(FileSystem* fs, std::string_view path,
                      std::string_view text, const AtomicWrite& how,
                      AtomicStep* failed) {
  Failure f = Write(fs, path, text, how);
  // On success *failed keeps the caller's value.
  if (f && failed != nullptr) *failed = f.step;
  return f.err;
}

}  // namespace platform
