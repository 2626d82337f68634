#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools {

// A listening address: "127.0.0.1:8786", "localhost:0", "[::1]:9000".
struct HostPort {
  std::string host;  // without brackets
  int port = 0;      // 0 lets the system pick a free port
};

platform::Error ParseHostPort(std::string_view text, HostPort* out);

// "http://host:port", with an IPv6 host in brackets.
std::string BaseURL(std::string_view host, int port);

}  // namespace tools
