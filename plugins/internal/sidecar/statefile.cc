#include "sidecar/statefile.h"

#include <string>

#include "platform/path.h"
#include "platform/text.h"

namespace sidecar {

using platform::Error;
using platform::FileSystem;

namespace {

constexpr std::string_view kDefaultLabel = "state";
constexpr int kMaxCreateAttempts = 10000;

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Removes the temporary file on every way out of a save. After a successful
// rename the name is gone and the removal fails harmlessly.
class TempFileRemover {
 public:
  TempFileRemover(FileSystem* fs, std::string path)
      : fs_(fs), path_(std::move(path)) {}
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;
  ~TempFileRemover() { fs_->Remove(path_).IgnoreError(); }

 private:
  FileSystem* const fs_;
  const std::string path_;
};

// Creates "." + label + "-" + a random number in `dir`, drawing a new number
// while the name is taken.
Error createTemp(FileSystem* fs, const std::string& dir,
                 const std::string& label, std::string* path, int* fd) {
  const std::string prefix = "." + label + "-";
  Error err;
  for (int attempt = 0; attempt < kMaxCreateAttempts; ++attempt) {
    std::string candidate =
        platform::JoinPath(dir, prefix + std::to_string(fs->Random32()));
    err = fs->CreateExclusive(candidate, fd);
    if (!err) {
      *path = std::move(candidate);
      return Error();
    }
    if (!err.Is(platform::ErrorKind::kExist)) return err;
  }
  return Error::WithCause(
      "open " + platform::JoinPath(dir, prefix + "*") + ": file already exists",
      err);
}

// Writes, flushes and closes the temporary file, then renames it to `path`.
Error fillAndRename(FileSystem* fs, int fd, const std::string& tmp,
                    std::string_view path, const std::string& label,
                    std::string_view text, const Error& encode_err) {
  // An encoding failure is reported here, after the file exists, so that
  // it is cleaned up like any other failed step.
  const Error write_err = encode_err ? encode_err : fs->Write(fd, tmp, text);
  if (write_err) {
    fs->Close(fd, tmp).IgnoreError();
    return Error::Wrap("encode " + label, write_err);
  }
  if (Error err = fs->Sync(fd, tmp)) {
    fs->Close(fd, tmp).IgnoreError();
    return Error::Wrap("sync " + label, err);
  }
  if (Error err = fs->Close(fd, tmp)) return Error::Wrap("close " + label, err);
  if (Error err = fs->Rename(tmp, path)) {
    return Error::Wrap("replace " + label, err);
  }
  return Error();
}

// Makes the rename durable by flushing the directory.
Error syncDir(FileSystem* fs, const std::string& dir,
              const std::string& label) {
  int fd = -1;
  // The new content is in place already; only its durability is unconfirmed.
  if (fs->OpenDir(dir, &fd)) return Error();
  if (Error err = fs->Sync(fd, dir)) {
    fs->Close(fd, dir).IgnoreError();
    return Error::Wrap("sync " + label + " directory", err);
  }
  if (Error err = fs->Close(fd, dir)) {
    return Error::Wrap("close " + label + " directory", err);
  }
  return Error();
}

// `label` trimmed of white space when it is made only of ASCII letters,
// digits, '-' and '_'; otherwise, or when blank, "state".
std::string stateLabel(std::string_view label) {
  std::string_view trimmed = platform::TrimSpace(label);
  if (trimmed.empty()) return std::string(kDefaultLabel);
  // Every accepted character is ASCII, so any byte of a non-ASCII character
  // or of invalid UTF-8 rejects the label as a whole.
  for (char c : trimmed) {
    if (!isLabelChar(c)) return std::string(kDefaultLabel);
  }
  return std::string(trimmed);
}

}  // namespace

namespace internal {

Error saveStateText(std::string_view path, std::string_view label,
                    std::string text, const Error& encode_err, FileSystem* fs) {
  const std::string clean = stateLabel(label);
  const std::string dir = platform::DirPath(path);
  if (Error err = fs->MakeDirs(dir)) {
    return Error::Wrap("create " + clean + " directory", err);
  }
  std::string tmp;
  int fd = -1;
  if (Error err = createTemp(fs, dir, clean, &tmp, &fd)) {
    return Error::Wrap("create " + clean + " file", err);
  }
  TempFileRemover remover(fs, tmp);
  text.push_back('\n');
  if (Error err = fillAndRename(fs, fd, tmp, path, clean, text, encode_err)) {
    return err;
  }
  return syncDir(fs, dir, clean);
}

Error loadStateText(std::string_view path, std::string_view label,
                    FileSystem* fs,
                    const std::function<Error(std::string_view)>& decode,
                    bool* found) {
  *found = false;
  std::string raw;
  if (Error err = fs->ReadFile(path, &raw)) {
    if (err.Is(platform::ErrorKind::kNotExist)) return Error();
    return Error::Wrap("read " + stateLabel(label), err);
  }
  if (Error err = decode(raw)) {
    return Error::Wrap("decode " + stateLabel(label), err);
  }
  *found = true;
  return Error();
}

}  // namespace internal
}  // namespace sidecar
