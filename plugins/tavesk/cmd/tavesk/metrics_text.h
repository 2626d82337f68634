#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics.h"
#include "process_figures.h"

namespace tavesk {

// `s` as the inside of a quoted label value: backslash, double quote and line
// feed escaped, each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string escapeLabelValue(std::string_view s);

// The figures in the Prometheus text exposition format, every sample
// labelled with the camera, written at `nowMS`. Each family has the same
// "# HELP" and "# TYPE" lines in every instance and every version, since a
// collector that reads the files of many instances refuses texts that
// disagree; the process figures use the texts of the client libraries for
// the same reason. A process figure that is absent is left out entirely.
std::string renderMetrics(const serviceMetrics& m, std::string_view cameraID,
                          std::string_view version, const processFigures& p,
                          std::int64_t nowMS);

}  // namespace tavesk
