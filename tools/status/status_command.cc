#include "status/status_command.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/error.h"
#include "platform/fs.h"
#include "status/camera_file.h"
#include "status/status_table.h"

namespace tools::status {

namespace {

platform::Error ListPromFiles(const std::string& dir,
                              std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return platform::Error::FromErrno("open", dir, errno);
  while (const struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(".") || !name.ends_with(".prom")) continue;
    names->push_back(name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return platform::Error();
}

}  // namespace

int RunStatus(const std::string& dir, double staleAfter, double now,
              std::string* out, std::string* errors) {
  const std::string me = "tavesk-status: ";
  std::vector<std::string> names;
  if (platform::Error err = ListPromFiles(dir, &names)) {
    *errors += me + err.message() + "\n";
    return 2;
  }
  int status = 0;
  std::vector<CameraFigures> cameras;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    std::string text;
    if (platform::Error err =
            platform::FileSystem::Default()->ReadFile(path, &text)) {
      *errors += me + err.message() + "\n";
      status = 1;
      continue;
    }
    CameraFigures c;
    if (platform::Error err = ParseCameraFile(text, &c)) {
      *errors +=
          me + path + ": not a tavesk metrics file: " + err.message() + "\n";
      continue;
    }
    cameras.push_back(std::move(c));
  }
  if (cameras.empty()) {
    *errors += me + "no tavesk metrics files in " + dir + "\n";
    return 1;
  }
  for (const CameraFigures& c : cameras) {
    if (!IsWell(c, now, staleAfter)) status = 1;
  }
  *out += FormatStatusTable(std::move(cameras), now, staleAfter);
  return status;
}

}  // namespace tools::status
