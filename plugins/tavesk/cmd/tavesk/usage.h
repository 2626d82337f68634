#pragma once

#include <string_view>

namespace tavesk {

// What `tavesk --help` prints: the settings, the exit statuses and where the
// manual is.
extern const std::string_view kUsage;
// The release, as the build_info metric names it.
extern const std::string_view kVersion;
// What `tavesk --version` prints: "tavesk <version>\n".
extern const std::string_view kVersionLine;

}  // namespace tavesk
