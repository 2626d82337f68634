/*
 * Pins down the exact bytes of the JSON encoder. One table drives the string escaping, through
 * both Marshal and object keys; the other tests build a nested document call by call and check
 * which overload a string literal reaches. Results are compared as whole texts, so a stray space,
 * comma or escape fails.
 */
#include "platform/json_writer.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform::json {
namespace {

using ::testing::HasSubstr;

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(WriterTest, QuotesExactlyWhatTheWireFormatRequires) {
  const QuoteCase cases[] = {
      {"empty", "", ""},
      {"plain", "cam-1:42 ok", "cam-1:42 ok"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other controls", std::string("\x00\x01\x0b\x1b\x1f", 5),
       "\\u0000\\u0001\\u000b\\u001b\\u001f"},
      {"html characters", "<a href=\"x\">&</a>",
       "\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e"},
      {"line and paragraph separators", "a\u2028b\u2029c",
       "a\\u2028b\\u2029c"},
      {"slash, DEL and space as is", "/ \x7f", "/ \x7f"},
      {"non-ASCII letters as is", "caf\u00e9 \u65e5\u672c \U0001F600",
       "caf\u00e9 \u65e5\u672c \U0001F600"},
      {"genuine replacement character as is", "\uFFFD", "\uFFFD"},
      {"lone invalid bytes", "a\xff" "b\x80" "c", "a\\ufffdb\\ufffdc"},
      {"truncated two-byte sequence", "\xc3", "\\ufffd"},
      {"truncated three-byte sequence", "\xe2\x82z", "\\ufffd\\ufffdz"},
      {"truncated four-byte sequence", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd"},
      {"overlong encoding", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"surrogate encoded in UTF-8", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80",
       "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"invalid byte next to escapes", "<\xff>", "\\u003c\\ufffd\\u003e"},
  };
  for (const QuoteCase& c : cases) {
    std::string out;
    out = Marshal(c.in);
    EXPECT_EQ(out, "\"" + c.want + "\"") << c.name;
    Writer w;
    w.BeginObject();
    w.Key(c.in);
    w.Null();
    w.EndObject();
    EXPECT_EQ(w.Take(), "{\"" + c.want + "\":null}") << c.name;
  }
}

// Empty containers sit between siblings, so the comma state of the outer array has to survive
// their closing.
TEST(WriterTest, WritesCompactNestedStructure) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Int(1);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.EndArray();
  w.Key("min");
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("max");
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.Key("zero");
  w.Int(0);
  w.Key("t");
  w.Bool(true);
  w.Key("f");
  w.Bool(false);
  w.Key("<k>");
  w.String("");
  w.EndObject();
  EXPECT_EQ(w.Take(),
            "{\"a\":[1,{},[],null],\"min\":-9223372036854775808,"
            "\"max\":9223372036854775807,\"zero\":0,\"t\":true,\"f\":false,"
            "\"\\u003ck\\u003e\":\"\"}");
}

// The argument is an array of char, which decays to const char* and picks that overload ahead of
// the one for bool.
TEST(WriterTest, StringLiteralIsWrittenAsString) {
  std::string out;
  out = Marshal("<x>");
  EXPECT_EQ(out, "\"\\u003cx\\u003e\"");
}

}  // namespace
}  // namespace platform::json
