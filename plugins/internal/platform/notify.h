#pragma once

#include <string_view>

#include "platform/error.h"

namespace platform {

// Tells the service manager about the process: `state` is one or more
// newline-separated "NAME=value" assignments ("READY=1", "STATUS=...",
// "STOPPING=1"), sent as one datagram to the AF_UNIX socket named by
// `socket` (the value of NOTIFY_SOCKET): a path, or an abstract address
// written with a leading '@'. An empty `socket` (no service manager asked
// for notices) sends nothing and succeeds. Never waits: a notice that the
// socket cannot take at once (its queue is full) is dropped, with the error
// "notify <socket>: queue full, notice dropped". Other errors: "notify
// <socket>: <reason>".
Error Notify(std::string_view socket, std::string_view state);

}  // namespace platform
