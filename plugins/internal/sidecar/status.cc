/*
 * Turns an HTTP status into an error: "post webhook" and 404 give "post webhook: HTTP 404".
 */
#include "sidecar/status.h"

#include <string>

namespace sidecar {

platform::Error statusError(std::string_view prefix, int status) {
  std::string message(prefix);
  message += ": HTTP ";
  message += std::to_string(status);
  return platform::Error::Msg(std::move(message));
}

}  // namespace sidecar
