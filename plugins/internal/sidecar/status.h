#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace sidecar {

// Whether `status` is a success (200 to 299).
inline bool isSuccess(int status) { return status >= 200 && status <= 299; }

// "<prefix>: HTTP <status>".
inline platform::Error statusError(std::string_view prefix, int status) {
  return platform::Error::Msg(std::string(prefix) + ": HTTP " +
                              std::to_string(status));
}

}  // namespace sidecar
