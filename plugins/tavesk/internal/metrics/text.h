#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/metrics.h"
#include "metrics/process_usage.h"

namespace metrics {

// The figures in the Prometheus text exposition format, every sample
// labelled with the camera, written at `nowMS`. Label values are escaped
// (backslash, double quote, line feed) and each byte that is not part of
// valid UTF-8 becomes U+FFFD. Each family has the same "# HELP" and
// "# TYPE" lines in every instance and every version, since a collector
// that reads the files of many instances refuses texts that disagree; the
// process figures use the texts of the client libraries for the same
// reason. A process figure that is absent is left out entirely, and so are
// the stuck event's family while nothing is stuck and the parked-events
// counter while parking is off.
std::string RenderMetrics(const Figures& f, std::string_view cameraID,
                          std::string_view version, const ProcessUsage& p,
                          std::int64_t nowMS);

// What a cleanly stopped instance leaves while events stay parked: the
// build, the parked list's count and when it stopped (at `nowMS`), with the
// texts above. No figure of a running process is in it, so that nothing
// that watches a running one (its file's age, its heartbeats, its health)
// counts a stopped one as failing.
std::string RenderStopped(const Figures& f, std::string_view cameraID,
                          std::string_view version, std::int64_t nowMS);

}  // namespace metrics
