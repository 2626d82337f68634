#pragma once

// Small JSON state files that survive restarts and crashes: a save puts the
// complete new content in place in one step, and a load treats an absent
// file as nothing stored yet.
//
// Every operation takes a label that names the state in temporary file names
// and error texts, and never changes a path: the label trimmed of white space
// when it is made only of ASCII letters, digits, '-' and '_'; otherwise, or
// when blank, "state".

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/fs.h"
#include "platform/json_decode.h"
#include "platform/json_writer.h"

namespace sidecar {

namespace internal {

// The steps of SaveJSONAtomic after encoding: `text` is the encoded value.
platform::Error saveStateText(std::string_view path, std::string_view label,
                              std::string text, platform::FileSystem* fs);

// The steps of LoadJSON: reads the file and hands its text to `decode`.
platform::Error loadStateText(
    std::string_view path, std::string_view label, platform::FileSystem* fs,
    const std::function<platform::Error(std::string_view)>& decode,
    bool* found);

}  // namespace internal

// Writes `value` as compact JSON and one line feed to `path`, through a
// temporary file in the same directory (created, with its missing parents,
// if need be) that is flushed to stable storage and renamed over `path`; the
// directory is flushed afterwards. At every instant `path` names either the
// previous or the new complete content. The file gets mode 0600.
//
// Errors name the failed step and the cleaned label ("sync cursor: ...") and
// keep the cause. A "sync <label> directory" or "close <label> directory"
// error arrives after the new content is in place; saving again is harmless.
// No temporary file is left behind unless the process stops mid-save.
//
// Safe for concurrent use; concurrent saves of one path each put a complete
// file in place and the last one wins.
template <class T>
platform::Error SaveJSONAtomic(
    std::string_view path, std::string_view label, const T& value,
    platform::FileSystem* fs) {
  return internal::saveStateText(path, label, platform::json::Marshal(value),
                                 fs);
}

// Reads the JSON document at `path` into *destination. An absent file, or an
// absent directory on its path, sets *found to false and returns no error,
// leaving *destination untouched. Otherwise failures are "read <label>: ..."
// and "decode <label>: ..."; after a decode error *destination may be partly
// filled and should be discarded. *found is true only on success.
template <class T>
platform::Error LoadJSON(
    std::string_view path, std::string_view label, T* destination, bool* found,
    platform::FileSystem* fs) {
  return internal::loadStateText(
      path, label, fs,
      [destination](std::string_view raw) {
        return platform::json::Unmarshal(raw, destination);
      },
      found);
}

}  // namespace sidecar
