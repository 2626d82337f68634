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
      // Escape sequences, C1 controls and bidirectional controls, which
      // could clear the screen or show a forged line.
      {"a\x1b[2Jb", R"("a\x1b[2Jb")"},
      {R"(a\x1b[2Jb)", R"("a\\x1b[2Jb")"},  // the text, not the byte
      {"a\xC2\x9B" "2Jb\xC2\x85", R"("a\u009b2Jb\u0085")"},
      {"a\xE2\x80\xAE" "cba\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       R"("a\u202ecba\u2066\u2069\u200f\u061c")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tools
