#include "faults/work_dir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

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
  // The error_code form: a TMPDIR that does not exist is an error message,
  // not an uncaught exception.
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return Error::Msg("temporary directory: " + ec.message());
  std::string pattern = (tmp / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return Error::Msg(std::string("mkdtemp: ") + std::strerror(errno));
  }
  path_ = pattern;
  temporary_ = true;
  return Error();
}

}  // namespace tools::faults
