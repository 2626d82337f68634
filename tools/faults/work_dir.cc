#include "faults/work_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tools::faults {

namespace fs = std::filesystem;
using platform::Error;

WorkDir::~WorkDir() {
  if (!temporary_ || kept_) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Error WorkDir::Open(const fs::path& given, std::string_view prefix) {
  if (!given.empty()) {
    path_ = given;
    return Error();
  }
  std::string pattern =
      (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return Error::Msg(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
  temporary_ = true;
  return Error();
}

}  // namespace tools::faults
