// Whatever ParseURL accepts must come back unchanged through String(), and
// whatever ParseQuery keeps must come back unchanged through EncodeQuery().

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/query.h"
#include "platform/url.h"

namespace {

using platform::URL;

std::string Describe(const URL& u) {
  return "scheme=[" + u.scheme + "] opaque=[" + u.opaque + "] userinfo=[" +
         (u.has_userinfo ? u.userinfo + "@" : std::string()) + "] host=[" +
         u.host + "] path=[" + u.path + "] escaped=[" + u.EscapedPath() +
         "] query=[" + u.raw_query + (u.force_query ? "?" : "") +
         "] fragment=[" + u.fragment + "]";
}

bool SameParts(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque &&
         a.has_userinfo == b.has_userinfo && a.userinfo == b.userinfo &&
         a.host == b.host && a.path == b.path && a.raw_query == b.raw_query &&
         a.force_query == b.force_query && a.fragment == b.fragment;
}

[[noreturn]] void Fail(const char* what, std::string_view input,
                       const std::string& text, const std::string& detail) {
  std::fprintf(stderr, "%s\ninput: %.*s\nwritten: %s\n%s\n", what,
               static_cast<int>(input.size()), input.data(), text.c_str(),
               detail.c_str());
  std::abort();
}

void CheckRoundTrip(std::string_view input, const URL& u) {
  std::string text = u.String();
  URL again;
  if (platform::Error err = platform::ParseURL(text, &again)) {
    Fail("String() output does not parse", input, text, err.message());
  }
  if (!SameParts(u, again)) {
    Fail("String() output parses differently", input, text,
         Describe(u) + "\n" + Describe(again));
  }
  // The escaping may differ once (a colon that String() had to escape is
  // remembered as the path's written form), but the written text is then
  // stable.
  if (again.String() != text) {
    Fail("String() output is written differently", input, text, again.String());
  }
}

void CheckQuery(std::string_view raw) {
  platform::QueryValues first;
  platform::ParseQuery(raw, &first).IgnoreError();
  std::string encoded = platform::EncodeQuery(first);
  platform::QueryValues second;
  if (platform::Error err = platform::ParseQuery(encoded, &second)) {
    Fail("EncodeQuery() output does not parse", raw, encoded, err.message());
  }
  if (platform::EncodeQuery(second) != encoded) {
    Fail("EncodeQuery() output parses differently", raw, encoded,
         platform::EncodeQuery(second));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckQuery(input);

  URL u;
  if (!platform::ParseURL(input, &u).ok()) return 0;
  CheckRoundTrip(input, u);

  // A path escaped by the caller must survive String() too.
  std::string escaped = "/" + std::string(input);
  if (u.SetEscapedPath(escaped).ok()) {
    u.opaque.clear();  // an opaque part is written in place of the path
    CheckRoundTrip(input, u);
  }
  return 0;
}
