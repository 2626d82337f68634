/*
 * Tables of cases pin down which proxy variable ProxyFor reads and when it answers with the empty
 * text. Each test hands it an environment built by MapEnv from a map. Apart from the scheme table,
 * every environment sets a proxy for the scheme asked, so an empty result there can only mean that
 * the host was bypassed.
 */
#include "platform/proxy.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/env.h"

namespace platform {
namespace {

using test_support::EnvMap;
using test_support::MapEnv;

// A variable that is set but empty counts as unset, so the lower-case one is read next. A proxy
// for one scheme is not borrowed for the other. The host is neither loopback nor covered by a
// NO_PROXY list, which leaves the scheme to decide.
TEST(ProxyForTest, ChoosesByScheme) {
  struct Case {
    EnvMap env;
    const char* scheme;
    const char* want;
  };
  const Case cases[] = {
      {{}, "http", ""},
      {{{"HTTP_PROXY", "http://p:1"}}, "http", "http://p:1"},
      {{{"http_proxy", "http://low:1"}}, "http", "http://low:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
       "http", "http://up:1"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http",
       "http://low:1"},
      {{{"HTTP_PROXY", "http://p:1"}}, "https", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "http", ""},
      {{{"HTTPS_PROXY", "http://s:1"}}, "https", "http://s:1"},
      {{{"https_proxy", "http://low:1"}}, "https", "http://low:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProxyFor(c.scheme, "example.com", 80, MapEnv(c.env)), c.want)
        << c.scheme;
  }
}

// Every spelling the system resolver reads as a loopback address without a
// lookup goes direct; look-alikes that are names or other addresses do not.
TEST(ProxyForTest, NeverForLoopback) {
  EnvLookup env = MapEnv({{"HTTP_PROXY", "http://p:1"}});
  // In the short forms the last number fills the remaining bytes, so "127.1" is 127.0.0.1.
  // 2130706433 is 127 * 2^24 + 1, the same address as 0x7F000001 and octal 017700000001.
  for (const char* host :
       {"localhost", "LOCALHOST", "localhost.", "127.0.0.1", "127.255.0.9",
        "127.0.0.1.", "127.1", "127.0.1", "2130706433", "0x7f.1", "0x7F000001",
        "0177.0.0.1", "017700000001", "0.0.0.0", "0", "::1", "0:0:0:0:0:0:0:1",
        "::ffff:127.0.0.1", "::FFFF:7f00:1", "::1%25lo", "::"}) {
    EXPECT_EQ(ProxyFor("http", host, 80, env), "") << host;
  }
  for (const char* host :
       {"128.0.0.1", "126.255.255.255", "2130706432.5", "2130706431",
        "0x80.1", "127.0.0.1..", "localhost..", "::2", "::ffff:128.0.0.1",
        "::127.0.0.1", "fe80::1%25lo", "localhost.example.com", "mylocalhost",
        "127.0.0.1.example.com", "127.1x"}) {
    EXPECT_EQ(ProxyFor("http", host, 80, env), "http://p:1") << host;
  }
}

TEST(ProxyForTest, NoProxyEntries) {
  struct Case {
    const char* no_proxy;
    const char* host;
    int port;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "anything.example", 80, true},
      {"", "example.com", 80, false},
      {"example.com", "example.com", 80, true},
      {"example.com", "api.example.com", 80, true},
      {"example.com", "API.Example.COM", 80, true},
      {"EXAMPLE.com", "example.com", 80, true},
      {"example.com", "badexample.com", 80, false},
      {"example.com", "example.com.evil", 80, false},
      {".example.com", "example.com", 80, true},
      {".example.com", "a.b.example.com", 80, true},
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "example.com", 80, false},
      {"other.org, example.com", "example.com", 80, true},
      {" other.org ,, example.com ", "x.example.com", 80, true},
      {"other.org", "example.com", 80, false},
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.4", 80, false},
      {"10.1.2.3:443", "10.1.2.3", 443, true},
      {"10.1.2.3:443", "10.1.2.3", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.4.0/22", "192.168.7.255", 80, true},
      {"192.168.4.0/22", "192.168.8.0", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"fd00::/8", "fd12::5", 80, true},
      {"fd00::/8", "fe80::1", 80, false},
      {"2001:db8::1", "2001:db8::1", 80, true},
      {"[2001:db8::1]:80", "2001:db8::1", 80, true},
      {"[2001:db8::1]:80", "2001:db8::1", 81, false},
      {"10.0.0.0/99", "10.0.0.1", 80, false},
      {"example.com:http", "example.com", 80, false},
  };
  for (const Case& c : cases) {
    EnvLookup env = MapEnv({{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", c.no_proxy}});
    // The single configured proxy makes emptiness a sufficient test for a bypass.
    EXPECT_EQ(ProxyFor("http", c.host, c.port, env).empty(), c.bypass)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyForTest, NoProxyLowerCaseIsReadWhenUpperIsEmpty) {
  EnvLookup lower = MapEnv({{"HTTPS_PROXY", "http://p:1"},
                             {"NO_PROXY", ""},
                             {"no_proxy", "example.com"}});
  EXPECT_EQ(ProxyFor("https", "example.com", 443, lower), "");
  // The two lists are not merged: a non-empty NO_PROXY hides no_proxy, so example.com still goes
  // through the proxy.
  EnvLookup upper_wins = MapEnv({{"HTTPS_PROXY", "http://p:1"},
                                  {"NO_PROXY", "other.org"},
                                  {"no_proxy", "example.com"}});
  EXPECT_EQ(ProxyFor("https", "example.com", 443, upper_wins), "http://p:1");
}

}  // namespace
}  // namespace platform
