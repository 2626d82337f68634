#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tavesk {

// The settings of a camera's env file, in the form the packaged unit's
// EnvironmentFile= reads: one NAME=value a line; blank lines and lines
// whose first non-blank character is # or ; are ignored; blanks around the
// name and before the value are dropped, and a value wholly in double or
// single quotes loses them. A line without "=" is an error naming it.
platform::Error parseEnvFile(std::string_view text,
                             std::map<std::string, std::string>* out);

}  // namespace tavesk
