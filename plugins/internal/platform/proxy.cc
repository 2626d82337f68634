#include "platform/proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/text.h"

namespace platform {

namespace {

// An IPv4 or IPv6 address in network byte order.
struct IPAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<IPAddress> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

// True when the first `prefix` bits of `a` and `b` are equal.
bool SamePrefix(const IPAddress& a, const IPAddress& b, int prefix) {
  if (a.family != b.family) return false;
  for (int i = 0; prefix > 0; ++i, prefix -= 8) {
    int mask = prefix >= 8 ? 0xff : (0xff << (8 - prefix)) & 0xff;
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when a connection to `host` (lower case, without brackets) reaches
// this machine, in any spelling the system resolver reads without a lookup:
// "localhost" and IPv4 addresses with or without one trailing dot, IPv4 in
// the short and numeric forms inet_aton reads ("127.1", "2130706433",
// "0x7f.1"), IPv6 with or without a zone, IPv4-mapped IPv6. Loopback is
// 127.0.0.0/8 and ::1; the unspecified address (0.0.0.0, ::) counts too, as
// a connection to it reaches this machine.
bool IsLoopback(std::string_view host, const std::optional<IPAddress>& ip) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == "localhost") return true;
  std::string text(host);
  if (in_addr v4; inet_aton(text.c_str(), &v4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return b[0] == 127 || v4.s_addr == 0;
  }
  std::optional<IPAddress> v6 =
      ip ? ip : ParseIP(host.substr(0, host.find('%')));
  if (!v6 || v6->family != AF_INET6) return false;
  const std::array<unsigned char, 16>& b = v6->bytes;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10,
                                  [](unsigned char c) { return c == 0; }) &&
                      b[10] == 0xff && b[11] == 0xff;
  if (mapped) return b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0;
  return std::all_of(b.begin(), b.begin() + 15,
                     [](unsigned char c) { return c == 0; }) &&
         b[15] <= 1;
}

// Splits "host:port", "[v6]:port", "[v6]" or a bare IPv6 address into its
// host and port (0 when absent). False when the port is not a number.
bool SplitHostPort(std::string_view entry, std::string_view* host, int* port) {
  *port = 0;
  std::string_view port_text;
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    *host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    port_text = rest.substr(1);
  } else {
    std::size_t colon = entry.find(':');
    if (colon == std::string_view::npos ||
        entry.find(':', colon + 1) != std::string_view::npos) {
      *host = entry;  // no port, or a bare IPv6 address
      return true;
    }
    *host = entry.substr(0, colon);
    port_text = entry.substr(colon + 1);
  }
  std::optional<std::int64_t> n = ParseInt64(port_text);
  if (!n || *n <= 0 || *n > 65535 || port_text.front() == '+') return false;
  *port = static_cast<int>(*n);
  return true;
}

bool MatchesCIDR(std::string_view entry, const std::optional<IPAddress>& ip) {
  std::size_t slash = entry.find('/');
  std::optional<IPAddress> net = ParseIP(entry.substr(0, slash));
  std::optional<std::int64_t> prefix = ParseInt64(entry.substr(slash + 1));
  if (!net || !prefix || *prefix < 0 || *prefix > net->bits()) return false;
  return ip && SamePrefix(*ip, *net, static_cast<int>(*prefix));
}

bool MatchesEntry(std::string_view entry, std::string_view host,
                  const std::optional<IPAddress>& ip, int port) {
  if (entry == "*") return true;
  if (entry.find('/') != std::string_view::npos) return MatchesCIDR(entry, ip);
  std::string_view name;
  int entry_port = 0;
  if (!SplitHostPort(entry, &name, &entry_port)) return false;
  if (entry_port != 0 && entry_port != port) return false;
  if (std::optional<IPAddress> entry_ip = ParseIP(name)) {
    return ip && SamePrefix(*ip, *entry_ip, entry_ip->bits());
  }
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

bool Bypassed(std::string_view no_proxy, std::string_view host,
              const std::optional<IPAddress>& ip, int port) {
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = Lower(TrimSpace(no_proxy.substr(0, comma)));
    if (!entry.empty() && MatchesEntry(entry, host, ip, port)) return true;
    if (comma == std::string_view::npos) break;
    no_proxy.remove_prefix(comma + 1);
  }
  return false;
}

std::string FirstSet(const EnvLookup& env, const char* upper,
                     const char* lower) {
  std::string value = env(upper);
  return value.empty() ? env(lower) : value;
}

}  // namespace

std::string ProxyFor(std::string_view scheme, std::string_view host, int port,
                     const EnvLookup& env) {
  std::string proxy = scheme == "https"
                          ? FirstSet(env, "HTTPS_PROXY", "https_proxy")
                          : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return proxy;
  std::string name = Lower(host);
  std::optional<IPAddress> ip = ParseIP(name);
  if (IsLoopback(name, ip)) return std::string();
  if (Bypassed(FirstSet(env, "NO_PROXY", "no_proxy"), name, ip, port)) {
    return std::string();
  }
  return proxy;
}

}  // namespace platform
