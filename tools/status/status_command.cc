/*
 * Produces the status report for a directory: lists its .prom files, reads and parses each through
 * the one directory descriptor, and formats the collected cameras as a table. A file that cannot
 * be read or is damaged becomes a row with a fault in place of figures, and the loop carries on
 * with the next file. Only a failure to list the directory ends the run early.
 */
#include "status/status_command.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "common/show.h"
#include "status/camera_file.h"
#include "status/prom_file.h"
#include "status/status_table.h"

namespace tools::status {

namespace {

// The .prom entries directly in the directory open as `dir`, hidden ones
// (such as a file being written) aside, sorted.
platform::Error ListPromFiles(int dir, const std::string& path,
                              std::vector<std::string>* names) {
  // closedir also closes the descriptor its stream was made from, so a duplicate is used and the
  // caller can go on reading files through `dir`.
  const int listed = ::dup(dir);
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (d == nullptr) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    if (listed >= 0) ::close(listed);
    return platform::Error::FromErrno("open", path, err);
  }
  while (const struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(".") || !name.ends_with(".prom")) continue;
    names->push_back(name);
  }
  ::closedir(d);
  // readdir returns entries in no particular order; sorting keeps the messages the same from run
  // to run.
  std::sort(names->begin(), names->end());
  return platform::Error();
}

CameraFigures Fault(const std::string& name, const char* fault) {
  CameraFigures c;
  c.camera = name;
  c.fault = fault;
  return c;
}

}  // namespace

int RunStatus(const std::string& dir, double staleAfter, double now,
              std::string* out, std::string* errors) {
  const std::string me = "tavesk-status: ";
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::vector<std::string> names;
  platform::Error listed = d < 0 ? platform::Error::FromErrno("open", dir, errno)
                                 : ListPromFiles(d, dir, &names);
  if (listed) {
    if (d >= 0) ::close(d);
    *errors += me + platform::TerminalSafe(listed.message()) + "\n";
    return 2;
  }
  int status = 0;
  std::vector<CameraFigures> cameras;
  for (const std::string& name : names) {
    const std::string path = platform::TerminalSafe(dir + "/" + name);
    std::string text;
    if (platform::Error err = ReadPromFile(d, name, &text)) {
      *errors += me + path + ": cannot be read: " + platform::TerminalSafe(err.message()) + "\n";
      cameras.push_back(Fault(name, "UNREADABLE"));
      continue;
    }
    CameraFigures c;
    if (platform::Error err = ParseCameraFile(text, &c)) {
      // A damaged tavesk file gets a row of its own, while a foreign one is only named in *errors
      // and does not affect the exit status.
      if (MentionsTavesk(text)) {
        *errors += me + path + ": a damaged tavesk metrics file: " +
                   platform::TerminalSafe(err.message()) + "\n";
        cameras.push_back(Fault(name, "DAMAGED"));
      } else {
        *errors += me + path + ": not a tavesk metrics file: " +
                   platform::TerminalSafe(err.message()) + "\n";
      }
      continue;
    }
    cameras.push_back(std::move(c));
  }
  ::close(d);
  // Also reached when the directory has .prom files but all of them are foreign.
  if (cameras.empty()) {
    *errors += me + "no tavesk metrics files in " + platform::TerminalSafe(dir) + "\n";
    return 1;
  }
  // Has to run before the table is formatted, since that call moves `cameras` away.
  for (const CameraFigures& c : cameras) {
    if (!IsWell(c, now, staleAfter)) status = 1;
  }
  *out += FormatStatusTable(std::move(cameras), now, staleAfter);
  return status;
}

}  // namespace tools::status
