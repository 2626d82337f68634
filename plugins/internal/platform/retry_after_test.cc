#include "platform/retry_after.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

// Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t k1994 = 784111777;
// Wed, 16 Dec 2026 12:00:00 GMT
constexpr std::int64_t k2026 = 1797422400;

TEST(RetryAfterSeconds, SecondsAndAllThreeDateForms) {
  struct Case {
    std::string value;
    std::int64_t now;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"120", k1994, 120},
      {"0", k1994, 0},
      {" 7\t", k1994, 7},
      {"99999999999999999999999", k1994,
       std::numeric_limits<std::int64_t>::max()},
      {"Sun, 06 Nov 1994 08:50:07 GMT", k1994, 30},
      {"Sunday, 06-Nov-94 08:50:07 GMT", k1994, 30},
      {"Sun Nov  6 08:50:07 1994", k1994, 30},
      {"Mon Nov 14 08:49:37 1994", k1994, 8 * 86400},
      {"Tue, 29 Feb 2028 00:00:00 GMT", k2026, 37972800},
      // Any day name is taken; only the date counts.
      {"Mon, 06 Nov 1994 08:50:07 GMT", k1994, 30},
      // Already past: no wait.
      {"Sun, 06 Nov 1994 08:49:36 GMT", k1994, 0},
      {"Thu, 01 Jan 1970 00:00:00 GMT", k2026, 0},
      // A two-digit year more than 50 years ahead is in the last century.
      {"Thursday, 17-Dec-26 12:00:00 GMT", k2026, 86400},
      {"Friday, 01-Jan-77 00:00:00 GMT", k2026, 0},
      {"Thursday, 01-Jan-76 00:00:00 GMT", k2026, 1547640000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfterSeconds(c.value, c.now), c.want);
  }
}

TEST(RetryAfterSeconds, MalformedIsUnreadable) {
  for (const char* value : {
           "", " ", "soon", "-5", "+5", "1.5", "5 s", "0x10",
           "Sun, 06 Nov 1994 08:49:37 UTC",   // only GMT
           "Sun, 6 Nov 1994 08:49:37 GMT",    // day of two digits
           "Sun, 31 Nov 1994 08:49:37 GMT",   // no such day
           "Sun, 29 Feb 1900 08:49:37 GMT",   // not a leap year
           "Sun, 06 Nov 1994 24:00:00 GMT",   // no such hour
           "Sun, 06 Nov 1994 08:49:37 GMT x",
           "sun, 06 nov 1994 08:49:37 GMT",   // names are case-sensitive
           "Sund, 06 Nov 1994 08:49:37 GMT",
           "Sun, 06-Nov-94 08:49:37 GMT",     // short day, long form
           "Sunday, 06 Nov 1994 08:49:37 GMT",
           "Sun Nov 6 08:49:37 1994",         // asctime pads with a space
           "Sun Nov  6 08:49:37 94",
       }) {
    SCOPED_TRACE(value);
    EXPECT_EQ(RetryAfterSeconds(value, k1994), std::nullopt);
  }
}

}  // namespace
}  // namespace platform
