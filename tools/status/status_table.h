#pragma once

// The status view: one line per camera, worst first.

#include <string>
#include <vector>

#include "status/camera_file.h"

namespace tools::status {

// A camera whose file is older than this is stale: a running instance
// rewrites it every 5 s.
inline constexpr double kDefaultStaleAfterSeconds = 60;

// A camera whose oldest event waiting is older than this when its file was
// written is behind, as the falling-behind alert counts. (In a file of a
// tavesk before 1.3.0, which does not say: one whose last event accepted
// within this long before was accepted more than this long after it
// happened.)
inline constexpr double kBehindAfterSeconds = 300;

// A camera whose recorder took no heartbeat within this long before its
// file was written, or never took one of those sent, has its heartbeats
// failing: the recorder shows it as not ready.
inline constexpr double kHeartbeatSilentAfterSeconds = 60;

// True when the camera runs, its file is fresh at `now` (seconds since the
// Unix epoch), it reported itself healthy, its heartbeats are taken, no
// event of its is parked and it is not behind.
bool IsWell(const CameraFigures& c, double now, double staleAfter);

// A heading and one line per camera, aligned in columns, worst first:
// files with a fault, then by the worst of what is wrong (stale, then
// unhealthy, then heartbeats not taken, then stopped, then events parked,
// then behind; each state lists all that apply), then the rest; within
// each, the longest without a successful poll first, then by camera. The
// last column names the event the camera is stuck on. Camera IDs, delivery
// IDs and file names are shown as tools::Printable shows them.
std::string FormatStatusTable(std::vector<CameraFigures> cameras, double now,
                              double staleAfter);

}  // namespace tools::status
