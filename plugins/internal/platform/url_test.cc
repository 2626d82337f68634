#include "platform/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/escape.h"
#include "platform/query.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Describe(const URL& u) {
  std::string s;
  s += "scheme=" + u.scheme + " opaque=" + u.opaque;
  s += " userinfo=" + (u.has_userinfo ? u.userinfo + "@" : std::string("-"));
  s += " host=" + u.host + " path=" + u.path;
  if (!u.raw_path.empty()) s += " raw_path=" + u.raw_path;
  s += " query=" + u.raw_query;
  s += u.force_query ? "?" : "";
  s += " fragment=" + u.fragment;
  return s;
}

struct ParseCase {
  const char* raw;
  URL want;
};

TEST(ParseURLTest, Parts) {
  const ParseCase cases[] = {
      {"http://example.com/a/b",
       {.scheme = "http", .host = "example.com", .path = "/a/b"}},
      {"http://example.com:8080/x?y=1&z#frag",
       {.scheme = "http",
        .host = "example.com:8080",
        .path = "/x",
        .raw_query = "y=1&z",
        .fragment = "frag"}},
      {"http://[::1]:8080/p",
       {.scheme = "http", .host = "[::1]:8080", .path = "/p"}},
      {"http://[fe80::1%25en0]/",
       {.scheme = "http", .host = "[fe80::1%25en0]", .path = "/"}},
      {"https://user:pa%20ss@host/",
       {.scheme = "https",
        .userinfo = "user:pa%20ss",
        .has_userinfo = true,
        .host = "host",
        .path = "/"}},
      {"http://@host",
       {.scheme = "http", .has_userinfo = true, .host = "host"}},
      {"http://x:/", {.scheme = "http", .host = "x:", .path = "/"}},
      {"http://bücher.de/",
       {.scheme = "http", .host = "bücher.de", .path = "/"}},
      {"HTTP://Example.COM/",
       {.scheme = "http", .host = "Example.COM", .path = "/"}},
      {"Https://x", {.scheme = "https", .host = "x"}},
      {"a.b-c+d:rest", {.scheme = "a.b-c+d", .opaque = "rest"}},
      {"mailto:x", {.scheme = "mailto", .opaque = "x"}},
      {"mailto:x?subject=hi",
       {.scheme = "mailto", .opaque = "x", .raw_query = "subject=hi"}},
      {"http:", {.scheme = "http"}},
      {"http:/x", {.scheme = "http", .path = "/x"}},
      {"//host/p", {.host = "host", .path = "/p"}},
      {"///p", {.path = "/p"}},
      {"/relative/path?q", {.path = "/relative/path", .raw_query = "q"}},
      {"relative/path", {.path = "relative/path"}},
      {"./a:b", {.path = "./a:b"}},
      {"", {}},
      {"http://x/a%20b%2Fc%c3%A9",
       {.scheme = "http",
        .host = "x",
        .path = "/a b/c\xC3\xA9",
        .raw_path = "/a%20b%2Fc%c3%A9"}},
      {"http://x/a+b c", {.scheme = "http", .host = "x", .path = "/a+b c"}},
      {"http://x/?",
       {.scheme = "http", .host = "x", .path = "/", .force_query = true}},
      // The query stays raw; only ParseQuery judges its escapes.
      {"http://x/?a=%zz",
       {.scheme = "http", .host = "x", .path = "/", .raw_query = "a=%zz"}},
      {"http://x/p?a?b#c?d#e",
       {.scheme = "http",
        .host = "x",
        .path = "/p",
        .raw_query = "a?b",
        .fragment = "c?d#e"}},
      {"http://x/#a%23b+c",
       {.scheme = "http", .host = "x", .path = "/", .fragment = "a#b+c"}},
  };
  for (const ParseCase& c : cases) {
    URL got;
    Error err = ParseURL(c.raw, &got);
    ASSERT_TRUE(err.ok()) << c.raw << ": " << err.message();
    EXPECT_EQ(Describe(got), Describe(c.want)) << c.raw;
  }
}

struct FailCase {
  const char* raw;
  const char* want_error;
};

TEST(ParseURLTest, Refused) {
  const FailCase cases[] = {
      {" http://x", "first path segment in URL cannot contain colon"},
      {"1http://x", "first path segment in URL cannot contain colon"},
      {"a b:c/d", "first path segment in URL cannot contain colon"},
      {":foo", "missing protocol scheme"},
      {"http://x\n", "invalid control character in URL"},
      {"http://x/\t", "invalid control character in URL"},
      {"http://x/\x7f", "invalid control character in URL"},
      {"http://x/a\rb", "invalid control character in URL"},
      {"http://x/%zz", "invalid URL escape \"%zz\""},
      {"http://x/%4", "invalid URL escape \"%4\""},
      {"http://x/a%", "invalid URL escape \"%\""},
      {"http://x/%g0/", "invalid URL escape \"%g0\""},
      {"http://x/#%zz", "invalid URL escape \"%zz\""},
      {"http://x:80a/", "invalid port after host"},
      {"http://x:-1/", "invalid port after host"},
      {"http://[::1]x/", "invalid port after host"},
      {"http://[::1/", "missing ']' in host"},
      {"http://[zz]/", "invalid IPv6 address in host"},
      {"http://[fe80::1%en0]/", "invalid IPv6 address in host"},
      {"http://ex ample.com/", "invalid character in host name"},
      {"http://a:b:80/", "invalid character in host name"},
      {"http://x%zz/", "invalid character in host name"},
      {"http://x<y/", "invalid character in host name"},
      {"http://us er@x/", "invalid userinfo"},
      {"http://user:p%zz@x/", "invalid userinfo"},
  };
  for (const FailCase& c : cases) {
    URL got;
    Error err = ParseURL(c.raw, &got);
    EXPECT_EQ(err.message(), c.want_error) << c.raw;
  }
  // The NUL case above is built from a string_view; check it explicitly.
  URL got;
  EXPECT_EQ(ParseURL(std::string_view("http://x/\0", 10), &got).message(),
            "invalid control character in URL");
}

TEST(ParseURLTest, ErrorsNeverRepeatAPassword) {
  const char* const inputs[] = {
      "http://user:s3cret/x@host/",  // "/" in the password ends the authority
      "http://user:s3cret:x@host/",  "http://user:s3 cret@host/",
      "http://user:s3cret%zz@host/", "http://user:s3cret@host:8o/",
      "http://user:s3cret@ho st/",   "http://user:s3cret@[::1/",
  };
  for (const char* raw : inputs) {
    URL got;
    Error err = ParseURL(raw, &got);
    if (err.ok()) continue;  // only error texts matter here
    EXPECT_THAT(err.message(), Not(HasSubstr("s3")))
        << raw << " -> " << err.message();
  }
}

TEST(URLTest, StringIsTheStandardForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://example.com/a/b?x=1#f", "http://example.com/a/b?x=1#f"},
      {"HTTP://Example.com", "http://Example.com"},
      {"http://user:pw@x:8080/p", "http://user:pw@x:8080/p"},
      {"http://@x/", "http://@x/"},
      {"http://[::1]:80/", "http://[::1]:80/"},
      {"http://x/a%20b", "http://x/a%20b"},
      {"http://x/a b", "http://x/a%20b"},
      // A valid escaping of the writer's own is kept; one that is not valid
      // gives way to the standard one.
      {"http://x/a%2Fb", "http://x/a%2Fb"},
      {"http://x/a%2cb;c%7e!", "http://x/a%2cb;c%7e!"},
      {"http://x/a%2Fb c", "http://x/a/b%20c"},
      {"http://x/%C3%A9%3F%23%25", "http://x/%C3%A9%3F%23%25"},
      {"http://x/?", "http://x/?"},
      {"http://x/#a b#c", "http://x/#a%20b%23c"},
      {"mailto:x?subject=hi", "mailto:x?subject=hi"},
      {"http:/x", "http:///x"},
      {"http://", "http:"},
      {"//host/p", "//host/p"},
      {"///p", "/p"},
      {"////p", "////p"},
      {"/%2Fp", "/%2Fp"},
      {"a%3Ab/c:d", "a%3Ab/c:d"},  // a bare colon would make a scheme
      {"", ""},
  };
  for (const auto& [raw, want] : cases) {
    URL u;
    ASSERT_TRUE(ParseURL(raw, &u).ok()) << raw;
    EXPECT_EQ(u.String(), want) << raw;
    URL again;
    ASSERT_TRUE(ParseURL(u.String(), &again).ok()) << raw;
    EXPECT_EQ(Describe(again), Describe(u)) << raw;
  }
}

TEST(URLTest, StringOfABuiltURL) {
  URL u{.scheme = "https", .host = "h", .path = "rel/a b"};
  EXPECT_EQ(u.String(), "https://h/rel/a%20b");  // a "/" joins host and path
  URL none;
  EXPECT_EQ(none.String(), "");
  // Without the empty authority the path would read back as a host, and a
  // bare colon would end a scheme.
  EXPECT_EQ(URL{.path = "//p"}.String(), "////p");
  EXPECT_EQ(URL{.path = "a:b/c:d"}.String(), "a%3Ab/c:d");

  // A changed path no longer matches the escaping it was parsed with.
  URL parsed;
  ASSERT_TRUE(ParseURL("http://x/a%2Fb?q", &parsed).ok());
  parsed.path += "/c";
  EXPECT_EQ(parsed.String(), "http://x/a/b/c?q");
}

// A credential can sit in the password or in any query value; the names
// stay, so the text still says which URL it was.
TEST(URLTest, RedactedHidesThePasswordAndTheQueryValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:secret@x/p?q", "https://user:xxxxx@x/p?xxxxx"},
      {"https://user:@x/", "https://user:xxxxx@x/"},
      {"https://user@x/", "https://user@x/"},
      {"https://x/", "https://x/"},
      {"https://x/hook?key=s3cret", "https://x/hook?key=xxxxx"},
      {"https://x/hook?a=1&key=s%20c&b=&c", "https://x/hook?a=xxxxx&key=xxxxx&b=&xxxxx"},
      {"https://x/hook?key==s3cret&&", "https://x/hook?key=xxxxx&&"},
      {"https://x/hook?", "https://x/hook?"},
      {"https://u:p@x/hook?key=s3cret#frag", "https://u:xxxxx@x/hook?key=xxxxx#frag"},
  };
  for (const auto& [raw, want] : cases) {
    URL u;
    ASSERT_TRUE(ParseURL(raw, &u).ok()) << raw;
    EXPECT_EQ(u.Redacted(), want) << raw;
  }
}

TEST(URLTest, HostnameAndPort) {
  struct Case {
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    int effective_port;
  };
  const Case cases[] = {
      {"http", "x", "x", "", 80},
      {"http", "x:8080", "x", "8080", 8080},
      {"https", "x:80", "x", "80", 80},
      {"https", "x:", "x", "", 443},
      {"https", "[::1]", "::1", "", 443},
      {"http", "[::1]:443", "::1", "443", 443},
      {"", "", "", "", 80},
  };
  for (const Case& c : cases) {
    URL u{.scheme = c.scheme, .host = c.host};
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
    EXPECT_EQ(EffectivePort(u), c.effective_port) << c.scheme << "://" << c.host;
  }
}

TEST(URLTest, SetEscapedPathKeepsTheCallersEscaping) {
  URL u;
  ASSERT_TRUE(ParseURL("http://x/old?q=1", &u).ok());
  ASSERT_TRUE(u.SetEscapedPath("/a%20b/cam%2F2").ok());
  EXPECT_EQ(u.path, "/a b/cam/2");
  EXPECT_EQ(u.String(), "http://x/a%20b/cam%2F2?q=1");

  // A path changed afterwards no longer matches, so the standard escaping
  // is used.
  u.path = "/new";
  EXPECT_EQ(u.String(), "http://x/new?q=1");

  EXPECT_EQ(u.SetEscapedPath("/a%zz").message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(u.SetEscapedPath("/a?b").message(),
            "invalid character in escaped path");
  EXPECT_EQ(u.SetEscapedPath("/a b").message(),
            "invalid character in escaped path");
}

// The kept sets spelled out independently of the implementation.
constexpr std::string_view kAlnum =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string Expected(unsigned char c, std::string_view kept, bool plus_space) {
  if (kAlnum.find(static_cast<char>(c)) != std::string_view::npos ||
      kept.find(static_cast<char>(c)) != std::string_view::npos) {
    return std::string(1, static_cast<char>(c));
  }
  if (plus_space && c == ' ') return "+";
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{'%', kHex[c >> 4], kHex[c & 15]};
}

TEST(EscapeTest, EveryByteOfEachSet) {
  for (int i = 0; i < 256; ++i) {
    unsigned char c = static_cast<unsigned char>(i);
    std::string one(1, static_cast<char>(c));
    EXPECT_EQ(EscapePath(one), Expected(c, "-._~$&+,/:;=@", false)) << i;
    EXPECT_EQ(EscapePathSegment(one), Expected(c, "-._~$&+=:@", false)) << i;
    EXPECT_EQ(QueryEscape(one), Expected(c, "-_.~", true)) << i;
  }
}

TEST(EscapeTest, SegmentExamples) {
  const std::pair<const char*, const char*> cases[] = {
      {"cam /2", "cam%20%2F2"},
      {"cam-1_a.b~c", "cam-1_a.b~c"},
      {"a?b%c,d;e#f", "a%3Fb%25c%2Cd%3Be%23f"},
      {"\xC3\xA9", "%C3%A9"},
      {"$&+=:@", "$&+=:@"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EscapePathSegment(in), want) << in;
    std::string back;
    ASSERT_TRUE(PathUnescape(want, &back).ok());
    EXPECT_EQ(back, in);
  }
  EXPECT_EQ(EscapePath("/a b/c,d;e/\xC3\xA9?"), "/a%20b/c,d;e/%C3%A9%3F");
  EXPECT_EQ(QueryEscape("a b&c=d+e/\xC3\xA9"), "a+b%26c%3Dd%2Be%2F%C3%A9");
}

TEST(UnescapeTest, PlusIsASpaceOnlyInQueries) {
  std::string out;
  ASSERT_TRUE(QueryUnescape("a+b%20c%2B%c3%a9", &out).ok());
  EXPECT_EQ(out, "a b c+\xC3\xA9");
  ASSERT_TRUE(PathUnescape("a+b%20c", &out).ok());
  EXPECT_EQ(out, "a+b c");
  for (const char* bad : {"%", "a%4", "%zz", "%g0", "%%41"}) {
    EXPECT_THAT(QueryUnescape(bad, &out).message(),
                HasSubstr("invalid URL escape"))
        << bad;
    EXPECT_FALSE(PathUnescape(bad, &out).ok()) << bad;
  }
}

TEST(QueryValuesTest, SetReplacesEveryValueAddAppends) {
  QueryValues q;
  q.Add("a", "1");
  q.Add("a", "2");
  EXPECT_EQ(EncodeQuery(q), "a=1&a=2");
  q.Set("a", "3");
  q.Set("b", "4");
  EXPECT_EQ(EncodeQuery(q), "a=3&b=4");
}

TEST(ParseQueryTest, Pairs) {
  QueryValues q;
  ASSERT_TRUE(ParseQuery("a=1&b=2&a=3&&c&=x&d=1=2&e+f=g%20h", &q).ok());
  EXPECT_EQ(EncodeQuery(q), "=x&a=1&a=3&b=2&c=&d=1%3D2&e+f=g+h");
  EXPECT_THAT(q.entries().at("a"), ElementsAre("1", "3"));
  EXPECT_THAT(q.entries().at("e f"), ElementsAre("g h"));
  EXPECT_THAT(q.entries().at("c"), ElementsAre(""));
}

TEST(ParseQueryTest, MalformedPairsAreLeftOutAndTheFirstReported) {
  QueryValues q;
  Error err = ParseQuery("a=%zz&b=2&c%=1&d=4", &q);
  EXPECT_EQ(err.message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(EncodeQuery(q), "b=2&d=4");
}

TEST(EncodeQueryTest, NamesInByteOrderValuesInStoredOrder) {
  QueryValues q;
  q.Add("b", "2");
  q.Add("\xC3\xA9", "e");
  q.Add("a", "z");
  q.Add("a", "y");
  q.Add("_", "u");
  q.Add("B", "upper");
  q.Add("a b", "c&d=e+f");
  EXPECT_EQ(EncodeQuery(q),
            "B=upper&_=u&a=z&a=y&a+b=c%26d%3De%2Bf&b=2&%C3%A9=e");
  EXPECT_EQ(EncodeQuery(QueryValues()), "");
}

}  // namespace
}  // namespace platform
