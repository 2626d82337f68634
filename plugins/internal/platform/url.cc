/*
 * Splits a URL text into its parts, writes the parts back as text, and answers questions about
 * host and port. ParseURL cuts the text from the outside in: fragment, scheme, query, authority,
 * then path. Userinfo, host and query are stored as written, still escaped, while path and
 * fragment are stored decoded. raw_path sits beside path to remember a spelling that decoding
 * loses, and EscapedPath decides whether it still applies. String joins the parts again, and
 * Redacted goes through String on a masked copy.
 */
#include "platform/url.h"

#include <string>
#include <utility>

#include "platform/escape.h"
#include "platform/hex.h"
#include "platform/text.h"

namespace platform {
namespace {

bool IsAlpha(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) !=
         std::string_view::npos;
}
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// True for an empty text, which the callers rely on: "host:" is accepted as a host with an empty
// port.
bool AllDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Every byte is `allowed` or begins a well-formed %-escape.
template <class Pred>
bool ValidEscaped(std::string_view s, Pred allowed) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (!IsEscapeAt(s, i)) return false;
      // Together with the loop's own step this passes the three bytes of the escape, so `allowed`
      // is not asked about "%" or its digits.
      i += 2;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

// Includes "/", so a whole path can be checked in one go. "?" and "#" are left out because they
// would end the path when read back.
bool IsPathChar(unsigned char c) {
  return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/';
}

// Splits "scheme:rest". A text whose part before the first ":" is not a
// valid scheme has none, and is all rest.
Error SplitScheme(std::string_view raw, std::string_view* scheme,
                  std::string_view* rest) {
  *scheme = {};
  *rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so "1a:b" has none and stays whole in *rest.
      if (i == 0) return Error();
      continue;
    }
    // Any scheme-like text before the colon counts: "localhost:8080" splits into the scheme
    // "localhost" and the rest "8080".
    if (c == ':') {
      if (i == 0) return Error::Msg("missing protocol scheme");
      *scheme = raw.substr(0, i);
      *rest = raw.substr(i + 1);
    }
    return Error();
  }
  return Error();
}

Error BadIPLiteral() { return Error::Msg("invalid IPv6 address in host"); }
Error BadPort() { return Error::Msg("invalid port after host"); }

Error CheckIPLiteral(std::string_view literal) {
  // Without a zone `zone` is npos, and the substr below then takes the whole literal as the
  // address.
  std::size_t zone = literal.find('%');
  std::string_view address = literal.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return BadIPLiteral();
  for (unsigned char c : address) {
    if (HexValue(static_cast<char>(c)) < 0 && c != ':' && c != '.') {
      return BadIPLiteral();
    }
  }
  if (zone == std::string_view::npos) return Error();
  // A zone identifier follows an escaped "%": "[fe80::1%25en0]".
  std::string_view id = literal.substr(zone);
  // A size of 3 means "%25" with no identifier after it. For "%25en0" the part checked is "en0".
  if (!id.starts_with("%25") || id.size() == 3 ||
      !ValidEscaped(id.substr(3), IsUnreserved)) {
    return BadIPLiteral();
  }
  return Error();
}

// Authority errors quote nothing: when a password holds an unescaped "/",
// the authority ends inside it, and any quoted part could be a secret.
Error CheckHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return Error::Msg("missing ']' in host");
    }
    std::string_view after = host.substr(close + 1);
    // Only nothing or a port may follow the bracket. For "[::1]:80", `close` is 4, `after` is
    // ":80" and the literal checked below is "::1".
    if (!after.empty() && (after[0] != ':' || !AllDigits(after.substr(1)))) {
      return BadPort();
    }
    return CheckIPLiteral(host.substr(1, close - 1));
  }
  std::string_view name = host;
  // Splitting at the last colon leaves earlier ones in the name, where they are not allowed. An
  // IPv6 address without brackets therefore fails: "::1" gives port "1" and name ":".
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    if (!AllDigits(host.substr(colon + 1))) return BadPort();
    name = host.substr(0, colon);
  }
  // Bytes above 0x7f pass, for names written in Unicode.
  auto allowed = [](unsigned char c) {
    return IsUnreserved(c) || IsSubDelim(c) || c >= 0x80;
  };
  if (!ValidEscaped(name, allowed)) {
    return Error::Msg("invalid character in host name");
  }
  return Error();
}

Error ParseAuthority(std::string_view authority, URL* out) {
  // The last "@" separates the host, so "a@b@h" has the userinfo "a@b" and the host "h".
  std::size_t at = authority.rfind('@');
  std::string_view host = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    auto allowed = [](unsigned char c) {
      return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@';
    };
    if (!ValidEscaped(userinfo, allowed)) {
      return Error::Msg("invalid userinfo");
    }
    out->userinfo.assign(userinfo);
    // Tells "@h", with empty userinfo, from "h", so that String can write the "@" back.
    out->has_userinfo = true;
    host = authority.substr(at + 1);
  }
  if (Error err = CheckHost(host)) return err;
  out->host.assign(host);
  return Error();
}

}  // namespace

// Resets *out before reading `raw`, so `raw` must not point into the strings of *out. Parts are
// stored as they are parsed, so after an error *out may hold the earlier ones.
Error ParseURL(std::string_view raw, URL* out) {
  *out = URL();
  for (unsigned char c : raw) {
    if (IsControl(c)) return Error::Msg("invalid control character in URL");
  }
  std::string_view fragment;
  bool has_fragment = false;
  // The fragment goes first because a "?", "/" or ":" after the "#" belongs to it and must not be
  // taken as a delimiter.
  if (std::size_t hash = raw.find('#'); hash != std::string_view::npos) {
    fragment = raw.substr(hash + 1);
    has_fragment = true;
    raw = raw.substr(0, hash);
  }

  std::string_view scheme, rest;
  if (Error err = SplitScheme(raw, &scheme, &rest)) return err;
  out->scheme.reserve(scheme.size());
  // Lower case here lets EffectivePort compare the scheme with a plain "https".
  for (char c : scheme) {
    out->scheme.push_back(
        c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }

  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out->raw_query.assign(rest.substr(q + 1));
    out->force_query = out->raw_query.empty();
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!scheme.empty()) {
      // With a scheme but no leading slash, as in "mailto:a@b", the rest is kept undecoded and the
      // path stays empty.
      out->opaque.assign(rest);
      rest = {};
    } else if (rest.substr(0, rest.find('/')).find(':') !=
               std::string_view::npos) {
      // "a:b/c" with an invalid scheme, such as " http://x".
      return Error::Msg("first path segment in URL cannot contain colon");
    }
  } else if (rest.starts_with("//")) {
    // For "//h:80/p" the authority is "h:80" and `rest` becomes "/p". With no slash the path is
    // empty.
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view()
                                           : authority.substr(slash);
    if (Error err = ParseAuthority(authority.substr(0, slash), out)) {
      return err;
    }
  }

  if (Error err = PathUnescape(rest, &out->path)) return err;
  // Keep an escaping that EscapePath would not reproduce ("a%2Fb", "%7e",
  // "!"), so that an unchanged URL is written back as it was given.
  if (rest.find_first_of("%!'()*") != std::string_view::npos &&
      ValidEscaped(rest, IsPathChar) && EscapePath(out->path) != rest) {
    // "/a%2Fb" decodes to "/a/b", which no longer shows which slash was escaped, so the given
    // spelling has to be kept beside it.
    out->raw_path.assign(rest);
  }
  if (has_fragment) return PathUnescape(fragment, &out->fragment);
  return Error();
}

// raw_path is used only while it still decodes to path. If a caller sets path to "/c" while
// raw_path is "/a%2Fb", the old spelling is ignored and path is escaped afresh.
std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEscaped(raw_path, IsPathChar)) {
    std::string decoded;
    if (PathUnescape(raw_path, &decoded).ok() && decoded == path) {
      return raw_path;
    }
  }
  return EscapePath(path);
}

// Both checks come before either field changes, so a failure leaves the URL as it was. `escaped`
// must not point into path, which is replaced before `escaped` is copied.
Error URL::SetEscapedPath(std::string_view escaped) {
  std::string decoded;
  if (Error err = PathUnescape(escaped, &decoded)) return err;
  if (!ValidEscaped(escaped, IsPathChar)) {
    return Error::Msg("invalid character in escaped path");
  }
  path = std::move(decoded);
  raw_path.assign(escaped);
  return Error();
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).push_back(':');
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string p = EscapedPath();
    // A path starting "//" needs an authority before it, even an empty
    // one, or it would read back as one.
    bool authority = !host.empty() || has_userinfo || p.starts_with("//") ||
                     (!scheme.empty() && !p.empty());
    if (authority) {
      out += "//";
      if (has_userinfo) out.append(userinfo).push_back('@');
      out += host;
      // Without this slash a relative path would run into the host: "h" and "x" must give "//h/x".
      if (!p.empty() && p[0] != '/') out.push_back('/');
      out += p;
    } else {
      // With neither scheme nor authority, a colon in the first segment
      // would read back as the end of a scheme.
      std::size_t first_slash = p.find('/');
      // "a:b/c:d" becomes "a%3Ab/c:d". With no slash, first_slash is npos and every colon is
      // escaped.
      for (std::size_t i = 0; i < p.size(); ++i) {
        if (i < first_slash && p[i] == ':') {
          out += "%3A";
        } else {
          out.push_back(p[i]);
        }
      }
    }
  }
  if (force_query || !raw_query.empty()) out.append("?").append(raw_query);
  if (!fragment.empty()) {
    out.append("#").append(EscapeFragment(fragment));
  }
  return out;
}

namespace {

constexpr std::string_view kMask = "xxxxx";

// `raw` with each non-empty value of its "&"-separated parts masked.
std::string RedactedQuery(std::string_view raw) {
  std::string out;
  while (true) {
    const std::size_t amp = raw.find('&');
    const std::string_view part = raw.substr(0, amp);
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      // A part without "=" may itself be the value, so all of it is masked: "a=1&tok&b=" becomes
      // "a=xxxxx&xxxxx&b=".
      if (!part.empty()) out += kMask;
    } else {
      out.append(part.substr(0, eq + 1));
      if (eq + 1 < part.size()) out += kMask;
    }
    if (amp == std::string_view::npos) return out;
    out += '&';
    raw.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string URL::Redacted() const {
  URL copy = *this;
  const std::size_t colon = userinfo.find(':');
  if (has_userinfo && colon != std::string::npos) {
    // Keeps the user name and its colon. An empty password is masked as well, so the output does
    // not show that it was empty.
    copy.userinfo.replace(colon + 1, std::string::npos, kMask);
  }
  copy.raw_query = RedactedQuery(raw_query);
  return copy.String();
}

std::string URL::Hostname() const {
  std::string_view name = host;
  std::size_t colon = name.rfind(':');
  // In "[::1]" the text after the last colon is "1]", not all digits, so the address is not cut.
  // "[::1]:80" loses ":80" first and its brackets next.
  if (colon != std::string_view::npos && AllDigits(name.substr(colon + 1))) {
    name = name.substr(0, colon);
  }
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  return std::string(name);
}

std::string URL::Port() const {
  std::size_t colon = host.rfind(':');
  if (colon == std::string::npos) return std::string();
  std::string_view port = std::string_view(host).substr(colon + 1);
  return AllDigits(port) ? std::string(port) : std::string();
}

int EffectivePort(const URL& url) {
  std::optional<std::int64_t> port = ParseInt64(url.Port());
  if (port) return static_cast<int>(*port);
  // The default when the host names no port: 443 for https, 80 for every other scheme, including
  // none.
  return url.scheme == "https" ? 443 : 80;
}

}  // namespace platform
