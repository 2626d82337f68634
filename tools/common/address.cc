/*
 * Turns a listen address into host and port, and a host and port back into a URL. An IPv6 host
 * loses its brackets on the way in and gets them back on the way out. A failed parse returns
 * before `out` is written.
 */
#include "common/address.h"

#include "platform/text.h"

namespace tools {

using platform::Error;

Error ParseHostPort(std::string_view text, HostPort* out) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() ||
        text[close + 1] != ':') {
      return Error::Msg("listen address \"" + std::string(text) +
                        "\" must be [HOST]:PORT");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return Error::Msg("listen address \"" + std::string(text) +
                        "\" must be HOST:PORT");
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    // The split was at the last colon, so "::1:80" leaves "::1" here and is refused as ambiguous.
    if (host.find(':') != std::string_view::npos) {
      return Error::Msg("listen address \"" + std::string(text) +
                        "\": put an IPv6 host in brackets");
    }
  }
  std::optional<std::int64_t> n = platform::ParseInt64(port);
  // A sign is refused by itself, because the range alone would let a value such as -0 through.
  if (host.empty() || !n || *n < 0 || *n > 65535 || port.front() == '+' ||
      port.front() == '-') {
    return Error::Msg("listen address \"" + std::string(text) +
                      "\" needs a host and a port from 0 to 65535");
  }
  out->host = std::string(host);
  out->port = static_cast<int>(*n);
  return Error();
}

std::string BaseURL(std::string_view host, int port) {
  std::string url = "http://";
  if (host.find(':') != std::string_view::npos) {
    url += '[';
    url += host;
    url += ']';
  } else {
    url += host;
  }
  url += ':';
  url += std::to_string(port);
  return url;
}

}  // namespace tools
