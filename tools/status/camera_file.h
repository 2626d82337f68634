#pragma once

// One instance's metrics file, read back: the Prometheus text that tavesk
// writes and nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools::status {

// The figures of one camera that the status table shows. Times are in
// seconds since the Unix epoch, 0 for never.
struct CameraFigures {
  std::string camera;
  // Stopped cleanly with events parked: of the figures below, only
  // `parked` and `written` (when it stopped) are known.
  bool stopped = false;
  double parked = 0;  // events in the parked list; 0 in an older file
  bool healthy = false;
  double delivered = 0;
  // Poll cycles that failed, whatever failed in them (the events query, a
  // delivery or the cursor save), and heartbeats that failed.
  double pollFailures = 0;
  double heartbeatFailures = 0;
  double lastDelivery = 0;
  double lastDeliveryLag = 0;  // the last delivery's lag, in seconds
  // How far behind the camera was when the file was written, in seconds;
  // none in a file of a tavesk before 1.3.0.
  std::optional<double> behind;
  double lastSuccessfulPoll = 0;
  double heartbeats = 0;  // sent
  double lastHeartbeatAccepted = 0;
  double written = 0;  // when the file was written
  // The event the camera is stuck on, empty for none: its delivery ID,
  // since when, and how its last delivery ended.
  std::string stuckOn;
  double stuckSince = 0;
  std::string stuckReason;
  // Instead of the figures, for a file that cannot be read ("UNREADABLE")
  // or that tavesk wrote but is damaged ("DAMAGED"); `camera` is then the
  // file's name.
  std::string fault;
};

// True when `text` holds a line of a tavesk metric (a sample or its HELP or
// TYPE), as a tavesk file does however damaged; another producer's file
// holds none.
bool MentionsTavesk(std::string_view text);

// Reads the text of a file that tavesk wrote, running or stopped. Anything
// else is an error that says why the text is not one ("line 3: ...", "no
// tavesk_healthy"): every line a "# HELP" or "# TYPE" comment or a sample
// whose name begins with tavesk_ or process_, labelled with one and the
// same camera, and each figure above present (of a stopped camera's, those
// it keeps), the stuck event and the parked count aside.
platform::Error ParseCameraFile(std::string_view text, CameraFigures* out);

}  // namespace tools::status
