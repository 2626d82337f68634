#pragma once

#include <string>

namespace tools::status {

// What tavesk-status does once its flags are read: reads the .prom files
// directly in `dir` (hidden ones, such as a file being written, aside) and
// appends the table to *out and a line per problem to *errors. Returns the
// exit status: 0 when every camera is well (IsWell) at `now` (seconds since
// the Unix epoch), 1 when any is not (events parked included, and a camera
// stopped with them), there is no camera at all, or a file
// cannot be read (ReadPromFile) or is a damaged tavesk file (each of these
// a row of its own), 2 when `dir` cannot be listed. Files that tavesk did
// not write are named in *errors and otherwise left out. Every name and
// text from the directory is printed escaped.
int RunStatus(const std::string& dir, double staleAfter, double now,
              std::string* out, std::string* errors);

}  // namespace tools::status
