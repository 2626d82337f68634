/*
 * Runs a table of addresses through ParseHostPort, the refused ones marked by a null host, then
 * checks that BaseURL adds brackets for an IPv6 host and not for an IPv4 one.
 */
#include "common/address.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(ParseHostPortTest, ReadsHostAndPort) {
  struct Case {
    const char* text;
    const char* host;  // null: an error
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8786", "127.0.0.1", 8786},
      {"localhost:0", "localhost", 0},
      {"[::1]:65535", "::1", 65535},
      {"127.0.0.1", nullptr, 0},
      {":80", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:-1", nullptr, 0},
      {"127.0.0.1:+1", nullptr, 0},
      {"::1:80", nullptr, 0},
      {"[::1]80", nullptr, 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case, so no result carries over into the next.
    HostPort hp;
    platform::Error err = ParseHostPort(c.text, &hp);
    if (c.host == nullptr) {
      EXPECT_TRUE(err) << c.text;
      continue;
    }
    // Stops the test, since after a failure there is no address to compare.
    ASSERT_FALSE(err) << c.text;
    EXPECT_EQ(hp.host, c.host);
    EXPECT_EQ(hp.port, c.port);
  }
  EXPECT_EQ(BaseURL("::1", 80), "http://[::1]:80");
  EXPECT_EQ(BaseURL("127.0.0.1", 8787), "http://127.0.0.1:8787");
}

}  // namespace
}  // namespace tools
