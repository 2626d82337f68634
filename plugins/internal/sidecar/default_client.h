#pragma once

#include "platform/http_client.h"

namespace sidecar {

// `client`, or the process-wide default client when it is absent: every
// sender here takes its client as an optional, unowned pointer.
inline platform::Client& clientOrDefault(platform::Client* client) {
  return client != nullptr ? *client : platform::Client::Default();
}

}  // namespace sidecar
