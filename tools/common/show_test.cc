#include "common/show.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

TEST(ShowTest, UTCTimeHandlesTimesBeforeTheEpoch) {
  EXPECT_EQ(UTCTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(UTCTime(1'700'000'000'123), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(UTCTime(-1), "1969-12-31T23:59:59.999Z");
}

TEST(ShowTest, PrintableKeepsOneLine) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"cam1:ev-1", "cam1:ev-1"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\"b\\", R"("a\"b\\")"},
      {"a\nb\x7f", R"("a\x0ab\x7f")"},
      {"\xE2\x80\xA8\xFF", R"("\u2028\xff")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tools
