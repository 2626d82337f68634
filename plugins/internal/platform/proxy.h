#pragma once

#include <string>
#include <string_view>

#include "platform/env.h"

namespace platform {

// The proxy for a request to `scheme`://`host`:`port`, or the empty text for
// a direct connection. `scheme` is "http" or "https" (lower case), `host` is
// the host name or IP address without brackets, `port` the effective port.
//
// The proxy is the first non-empty of HTTPS_PROXY, https_proxy for https, of
// HTTP_PROXY, http_proxy for http. It is bypassed for loopback hosts, in
// every spelling the resolver reads without a lookup ("localhost", and
// 127.0.0.0/8 and ::1 also as "127.1", "2130706433", "localhost.",
// "::ffff:127.0.0.1"; the unspecified address too), and for hosts matched
// by the first non-empty of NO_PROXY, no_proxy: a comma-separated list where "*" matches
// every host, an IP address or a CIDR block matches the address, a domain
// name (with or without a leading ".") matches itself and its subdomains,
// and an entry with ":port" matches that port only. Matching ignores case.
std::string ProxyFor(std::string_view scheme, std::string_view host, int port,
                     const EnvLookup& env);

}  // namespace platform
