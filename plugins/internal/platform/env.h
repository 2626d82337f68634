#pragma once

#include <functional>
#include <string>

namespace platform {

// Looks up an environment variable; the empty text when it is unset. A
// parameter of this type is the seam through which tests give their own.
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment (getenv).
std::string GetEnv(const char* name);

}  // namespace platform
