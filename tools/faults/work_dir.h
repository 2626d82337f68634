#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.h"

namespace tools::faults {

// The directory a fault run keeps its state and logs in: the one the user
// named, never removed, or a fresh one under the temporary directory that
// is removed when this object goes, unless Keep() was called.
class WorkDir final {
 public:
  WorkDir() = default;
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  // `given` empty: makes `prefix` followed by six random characters under
  // the temporary directory. Otherwise uses `given` as it is.
  platform::Error Open(const std::filesystem::path& given,
                       std::string_view prefix);

  const std::filesystem::path& path() const { return path_; }
  // True when Open made the directory.
  bool temporary() const { return temporary_; }
  // Leaves a temporary directory in place, as the evidence of a failed run.
  void Keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool temporary_ = false;
  bool kept_ = false;
};

}  // namespace tools::faults
