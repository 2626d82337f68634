#include "sidecar/statefile.h"

#include <string>

#include "platform/atomic_file.h"
#include "platform/path.h"
#include "platform/text.h"

namespace sidecar {

using platform::Error;
using platform::FileSystem;

namespace {

constexpr std::string_view kDefaultLabel = "state";

bool isLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// What a failed step is called in the error text.
std::string stepName(platform::AtomicStep step, const std::string& label) {
  switch (step) {
    case platform::AtomicStep::kCreate: return "create " + label + " file";
    case platform::AtomicStep::kMode:
    case platform::AtomicStep::kWrite: return "encode " + label;
    case platform::AtomicStep::kSync: return "sync " + label;
    case platform::AtomicStep::kClose: return "close " + label;
    case platform::AtomicStep::kRename: return "replace " + label;
    case platform::AtomicStep::kSyncDir: return "sync " + label + " directory";
    case platform::AtomicStep::kCloseDir: return "close " + label + " directory";
  }
  return label;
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
                    std::string text, FileSystem* fs) {
  const std::string clean = stateLabel(label);
  if (Error err = fs->MakeDirs(platform::DirPath(path))) {
    return Error::Wrap("create " + clean + " directory", err);
  }
  text.push_back('\n');
  platform::AtomicStep failed;
  if (Error err = platform::WriteFileAtomic(
          fs, path, text, {.tempPrefix = "." + clean + "-", .mode = {}, .durable = true},
          &failed)) {
    return Error::Wrap(stepName(failed, clean), err);
  }
  return Error();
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
