#pragma once

// The status view: one line per camera, worst first.

#include <string>
#include <vector>

#include "status/camera_file.h"

namespace tools::status {

// A camera whose file is older than this is stale: a running instance
// rewrites it every 5 s.
inline constexpr double kDefaultStaleAfterSeconds = 60;

// True when the camera reported itself healthy and its file is fresh at
// `now` (seconds since the Unix epoch).
bool IsWell(const CameraFigures& c, double now, double staleAfter);

// A heading and one line per camera, aligned in columns, worst first:
// files with a fault, then stale and unhealthy, then stale, then unhealthy,
// then the rest; within each, the longest without a successful poll first,
// then by camera. Camera IDs and file names are shown as tools::Printable
// shows them.
std::string FormatStatusTable(std::vector<CameraFigures> cameras, double now,
                              double staleAfter);

}  // namespace tools::status
