#pragma once

// One instance's metrics file, read back: the Prometheus text that tavesk
// writes and nothing else.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools::status {

// The figures of one camera that the status table shows. Times are in
// seconds since the Unix epoch, 0 for never.
struct CameraFigures {
  std::string camera;
  bool healthy = false;
  double delivered = 0;
  double failures = 0;  // deliveries that failed, for any reason
  double lastDelivery = 0;
  double lastDeliveryLag = 0;  // the last delivery's lag, in seconds
  double lastSuccessfulPoll = 0;
  double heartbeats = 0;  // sent
  double lastHeartbeatAccepted = 0;
  double written = 0;  // when the file was written
};

// Reads the text of a file that tavesk wrote. Anything else is an error
// that says why the text is not one ("line 3: ...", "no tavesk_healthy"):
// every line a "# HELP" or "# TYPE" comment or a sample whose name begins
// with tavesk_ or process_, labelled with one and the same camera, and each
// figure above present.
platform::Error ParseCameraFile(std::string_view text, CameraFigures* out);

}  // namespace tools::status
