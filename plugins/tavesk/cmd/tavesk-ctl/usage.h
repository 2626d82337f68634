/*
 * Declares the help text that main prints for --help.
 */
#pragma once

#include <string_view>

namespace tavesk {

extern const std::string_view kCtlUsage;

}  // namespace tavesk
