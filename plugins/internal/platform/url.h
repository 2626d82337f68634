#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  // String() with any password replaced by "xxxxx", for error texts.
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

// Parses `raw` as a URI reference. The empty text and relative forms parse
// without error. Refused: any ASCII control character (below 0x20, or
// 0x7f); a text that starts with ":"; a relative path whose first segment
// holds ":"; a malformed %-escape in the path or fragment; an authority
// with invalid user information, host characters or port. Error texts
// never repeat the authority, so a password cannot leak into a log.
// On failure *out is unspecified.
Error ParseURL(std::string_view raw, URL* out);

// Every byte as "%" and two upper-case hex digits, except ASCII letters,
// digits and - . _ ~ $ & + , / : ; = @
std::string EscapePath(std::string_view s);
// As EscapePath, but for one segment: "/", "," and ";" are escaped too
// (the kept set is ASCII letters, digits and - . _ ~ $ & + = : @).
std::string EscapePathSegment(std::string_view s);
// Space as "+"; every byte other than ASCII letters, digits and - _ . ~ as
// "%" and two upper-case hex digits.
std::string QueryEscape(std::string_view s);

// Decode "%XX" escapes; QueryUnescape also turns "+" into a space. A "%"
// not followed by two hex digits is an error, and *out is then unspecified.
Error PathUnescape(std::string_view s, std::string* out);
Error QueryUnescape(std::string_view s, std::string* out);

// Query parameters: each name holds a list of values in the order they
// were added. Names are kept in ascending byte order.
class QueryValues final {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value of `name`, or empty when it has none.
  std::string_view Get(std::string_view name) const;
  // All values of `name` in stored order (empty when it has none).
  const std::vector<std::string>& Values(std::string_view name) const;

  bool empty() const { return values_.empty(); }
  const Map& entries() const { return values_; }

 private:
  Map values_;
};

// Adds the pairs of `raw` ("a=1&b=2&a=3") to *out. Pairs are separated by
// "&"; an empty pair is skipped; a pair without "=" has the empty value.
// Names and values are QueryUnescape'd. A pair with a malformed escape is
// left out and the first such error is returned, but every other pair is
// still added, so a caller that ignores the error gets the same result on
// every run.
Error ParseQuery(std::string_view raw, QueryValues* out);

// "name=value" pairs joined by "&", names in ascending byte order, the
// values of one name in stored order, both QueryEscape'd.
std::string EncodeQuery(const QueryValues& values);

}  // namespace platform
