#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "sidecar/outcome.h"

namespace sidecar {

// The client of the recorder's plugin API: bearer authentication and the
// heartbeat. A plain value; no operation changes it, and it caches nothing.
struct Runtime {
  // Not owned; when absent the process-wide default client (no overall
  // time-out) is used.
  platform::Client* Client = nullptr;
  // As configured; only trailing "/" characters are ever removed from it.
  std::string BaseURL{};
  // Surrounding white space is ignored; blank means no authentication.
  std::string Token{};

  // Adds "Authorization: Bearer <token>" to `req` when the trimmed token is
  // not empty (replacing any earlier value), then sends it. The client's
  // outcome comes back unchanged: the status is not judged here. When
  // `outcome` is given, it records how the request ended.
  platform::Error Do(platform::Request& req, platform::Response* resp,
                     Outcome* outcome = nullptr) const;

  // Posts {"ready":...,"health":...} to <base path>/api/plugin/heartbeat.
  // Success is any status from 200 to 299; the answer's body is not read.
  platform::Error Heartbeat(const platform::Context& ctx, bool ready,
                            std::string_view health) const;
};

}  // namespace sidecar
