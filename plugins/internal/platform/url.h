#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// A URI reference split into its parts (generic syntax):
//   scheme:opaque?query#fragment
//   scheme://userinfo@host/path?query#fragment
// Relative forms leave the leading parts empty.
struct URL {
  // Members start empty, so a designated initializer may name only some.
  std::string scheme{};    // lower-cased; empty for a relative reference
  std::string opaque{};    // after "scheme:" when that does not start with "/"
  std::string userinfo{};  // raw, as written (user or user:password)
  bool has_userinfo = false;  // an "@" was present, even with nothing before
  std::string host{};         // host[:port] as written; IPv6 keeps its brackets
  std::string path{};         // decoded
  // Optional escaped form of `path` for String() to write instead of
  // EscapePath(path), used only while it still decodes to `path`. ParseURL
  // sets it when the path was written in another valid escaping (such as
  // "/a%2Fb"), so an unchanged URL is written back as given; assigning a
  // new `path` brings back the standard escaping. See SetEscapedPath.
  std::string raw_path{};
  std::string raw_query{};   // without the "?"; not decoded
  bool force_query = false;  // a "?" was present with nothing after it
  std::string fragment{};    // decoded, without the "#"

  // The standard textual form. Parsing it again gives the same parts (and
  // the same EscapedPath) for every URL that ParseURL produced.
  std::string String() const;
  // String() with the password and every query value replaced by "xxxxx"
  // (names kept, "?key=xxxxx"; an empty value stays empty, and a part with
  // no "=" counts as a value), for error texts and log lines: either can
  // carry a credential.
  std::string Redacted() const;
  // The host without port and without the brackets of an IPv6 literal.
  std::string Hostname() const;
  // The port digits, or empty when there are none.
  std::string Port() const;

  // The path as String() writes it (before the fix-ups String() needs for
  // a relative reference): raw_path when it is a valid escaping of `path`,
  // otherwise EscapePath(path).
  std::string EscapedPath() const;
  // Sets `path` to the decoded form of `escaped` and keeps `escaped` as
  // the form to write, so a caller can escape parts of a path its own way
  // (a segment that holds "/" as %2F). Fails on a malformed %-escape or a
  // character that may not appear in a written path.
  Error SetEscapedPath(std::string_view escaped);
};

// The port a connection to `url` goes to: its own, or 443 for https and 80
// for any other scheme.
int EffectivePort(const URL& url);

// Parses `raw` as a URI reference. The empty text and relative forms parse
// without error. Refused: any ASCII control character (below 0x20, or
// 0x7f); a text that starts with ":"; a relative path whose first segment
// holds ":"; a malformed %-escape in the path or fragment; an authority
// with invalid user information, host characters or port. Error texts
// never repeat the authority, so a password cannot leak into a log.
// On failure *out is unspecified.
Error ParseURL(std::string_view raw, URL* out);

}  // namespace platform
