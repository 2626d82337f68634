/*
 * Checks the text helpers, mostly with tables of input and expected result that one loop runs
 * through, so a new case is usually one more row. Inputs with bytes outside ASCII are written as
 * hex escapes, and literals are split where a following letter would be read as another hex digit.
 * The kSpaces table is shared by the IsSpace and TrimSpace tests. Failure messages carry the input
 * in most loops, because the assertion's own line is the same for every row.
 */
#include "platform/text.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace platform {
namespace {

using namespace std::string_view_literals;

// The valid rows sit at the edges of each encoded length and of the surrogate gap; the invalid
// ones lie just outside those edges or break off early. Each invalid row expects size 1 even when
// several bytes are given, so that a caller resumes at the very next byte.
TEST(TextTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t want;
    std::size_t size;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"A"sv, U'A', 1},
           {"\0"sv, 0, 1},
           {"\x7F"sv, 0x7F, 1},
           {"\xC2\x80"sv, 0x80, 2},
           {"\xC2\xA0x"sv, 0xA0, 2},  // only the first character
           {"\xDF\xBF"sv, 0x7FF, 2},
           {"\xE0\xA0\x80"sv, 0x800, 3},
           {"\xED\x9F\xBF"sv, 0xD7FF, 3},
           {"\xEE\x80\x80"sv, 0xE000, 3},
           {"\xEF\xBF\xBD"sv, 0xFFFD, 3},  // a genuine U+FFFD
           {"\xEF\xBF\xBF"sv, 0xFFFF, 3},
           {"\xF0\x90\x80\x80"sv, 0x10000, 4},
           {"\xF4\x8F\xBF\xBF"sv, 0x10FFFF, 4},
           // Overlong forms.
           {"\xC0\x80"sv, 0xFFFD, 1},
           {"\xC1\xBF"sv, 0xFFFD, 1},
           {"\xE0\x9F\xBF"sv, 0xFFFD, 1},
           {"\xF0\x8F\xBF\xBF"sv, 0xFFFD, 1},
           // UTF-16 surrogates.
           {"\xED\xA0\x80"sv, 0xFFFD, 1},
           {"\xED\xBF\xBF"sv, 0xFFFD, 1},
           // Above U+10FFFF, and bytes that never begin a character.
           {"\xF4\x90\x80\x80"sv, 0xFFFD, 1},
           {"\xF5\x80\x80\x80"sv, 0xFFFD, 1},
           {"\xF8\x88\x80\x80\x80"sv, 0xFFFD, 1},
           {"\xFF"sv, 0xFFFD, 1},
           {"\x80"sv, 0xFFFD, 1},
           {"\xBF\xBF"sv, 0xFFFD, 1},
           // Truncated, or a continuation byte missing.
           {"\xC2"sv, 0xFFFD, 1},
           {"\xE2\x82"sv, 0xFFFD, 1},
           {"\xF0\x9F\x98"sv, 0xFFFD, 1},
           {"\xC2" "A"sv, 0xFFFD, 1},
           {"\xE2\x28\xA1"sv, 0xFFFD, 1},
           {"\xF0\x9F\x98" "A"sv, 0xFFFD, 1},
       }) {
    // No row expects 0, so a decoder that left the size unset would fail.
    std::size_t size = 0;
    char32_t got = DecodeRune(c.in, &size);
    std::string hex;
    // Bytes are listed in decimal: C2 shows as 194.
    for (unsigned char b : c.in) hex += std::to_string(b) + " ";
    EXPECT_EQ(static_cast<std::uint32_t>(got), static_cast<std::uint32_t>(c.want))
        << "bytes " << hex;
    EXPECT_EQ(size, c.size) << "bytes " << hex;
  }
}

// The values come in pairs around each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
// D7FF and E000 enclose the surrogates, which AppendRune must not be given.
TEST(TextTest, AppendRuneRoundTripsAtEveryLengthBoundary) {
  for (char32_t r : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u,
                     0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendRune(&s, r);
    std::size_t size = 0;
    EXPECT_EQ(static_cast<std::uint32_t>(DecodeRune(s, &size)), r);
    // Comparing with the whole string's length also shows that AppendRune wrote no extra bytes.
    EXPECT_EQ(size, s.size()) << "U+" << std::hex << static_cast<std::uint32_t>(r);
  }
}

// Every White_Space character, UTF-8 encoded.
constexpr std::string_view kSpaces[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

// The table covers all the values IsSpace accepts, while the rejected ones are samples, among them
// U+200B, which lies one past the range 2000..200A.
TEST(TextTest, IsSpaceIsExactlyWhiteSpace) {
  for (std::string_view sp : kSpaces) {
    std::size_t size;
    EXPECT_TRUE(IsSpace(DecodeRune(sp, &size))) << sp;
  }
  // Separators and formats that are not White_Space.
  for (char32_t r : {0x0u, 0x1Cu, 0x1Fu, 0x180Eu, 0x200Bu, 0x2060u, 0xFEFFu,
                     0xFFFDu, 0x78u}) {
    EXPECT_FALSE(IsSpace(r)) << "U+" << std::hex << static_cast<std::uint32_t>(r);
  }
}

TEST(TextTest, TrimSpaceRemovesEveryKindAtBothEnds) {
  for (std::string_view sp : kSpaces) {
    // The single space between the letters must survive, which shows that trimming stops at the
    // first character that is not space.
    std::string s = std::string(sp) + std::string(sp) + "a" + std::string(sp) +
                    "b" + std::string(sp);
    EXPECT_EQ(TrimSpace(s), std::string("a") + std::string(sp) + "b") << sp;
    // Input of nothing but space is used up by the leading loop, so the trailing loop has nothing
    // left to do.
    EXPECT_EQ(TrimSpace(sp), "") << sp;
    EXPECT_TRUE(IsBlank(sp)) << sp;
  }
}

// An invalid byte ends the trimming and also shields any space behind it. In "a" space 80, the
// backward step passes over 80 and lands on the space, whose one byte does not reach the end, so
// both stay.
TEST(TextTest, TrimSpaceLeavesInvalidBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", ""},
           {"a", "a"},
           {"\x85" "a\xA0"sv, "\x85" "a\xA0"sv},  // bare bytes, not U+0085/U+00A0
           {" \xFF "sv, "\xFF"sv},
           {"\xC2 a \xC2"sv, "\xC2 a \xC2"sv},  // truncated U+00A0 at both ends
           {"a\xE3\x80"sv, "a\xE3\x80"sv},       // truncated U+3000
           {"a\xE3\x80\x80\x80"sv, "a\xE3\x80\x80\x80"sv},  // stray byte after it
           {"a \x80"sv, "a \x80"sv},
           {"\xEF\xBF\xBD"sv, "\xEF\xBF\xBD"sv},  // U+FFFD is not space
       }) {
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
  // A bare 85 decodes as U+FFFD, not as U+0085, and so counts as content.
  EXPECT_FALSE(IsBlank("\x85"sv));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_TRUE(IsBlank(""));
}

// Expected values are raw strings, so each backslash in them is a character of the output. The
// first row must come back unchanged: quotes are kept by TerminalSafe, and U+00A0 lies just above
// the C1 range. In the row with C3 and a parenthesis, only C3 is escaped, because decoding resumes
// at the byte after it.
TEST(TextTest, TerminalSafeEscapesWhatCouldTakeOverTheTerminal) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"cam1:ev-1 \"a\" caf\xC3\xA9\xC2\xA0.", "cam1:ev-1 \"a\" caf\xC3\xA9\xC2\xA0."},
           {"a\nb\x7f", R"(a\x0ab\x7f)"},
           {std::string_view("a\0b", 3), R"(a\x00b)"},
           {"x\x1b]0;t\x07y", R"(x\x1b]0;t\x07y)"},
           // Invalid UTF-8, byte by byte, and the line separators.
           {"\xFF\xC3(\xE2\x80\xA8\xE2\x80\xA9", R"(\xff\xc3(\u2028\u2029)"},
           // C1 controls (CSI clears the screen as ESC [ does) and the
           // bidirectional controls, which could show a forged line.
           {"a\xC2\x9B" "2Jb\xC2\x85", R"(a\u009b2Jb\u0085)"},
           {"a\xE2\x80\xAE" "cba\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
            R"(a\u202ecba\u2066\u2069\u200f\u061c)"},
           // The text of an escape is not one: its backslash is doubled.
           {R"(a\x1b\)", R"(a\\x1b\\)"},
       }) {
    EXPECT_EQ(TerminalSafe(c.in), c.want) << c.in;
  }
  // Starts with text already in place to show that the function appends. The two calls also check
  // both return values: false when all was copied, true once the quote was escaped.
  std::string out = "kept ";
  EXPECT_FALSE(AppendTerminalSafe("a b", true, &out));
  EXPECT_TRUE(AppendTerminalSafe("\"", true, &out));
  EXPECT_EQ(out, R"(kept a b\")");
}

// Covers a run of the character, a string made of nothing else, one where it stands only at the
// front, and the empty string.
TEST(TextTest, TrimRight) {
  EXPECT_EQ(TrimRight("a/b//", '/'), "a/b");
  EXPECT_EQ(TrimRight("///", '/'), "");
  EXPECT_EQ(TrimRight("/a", '/'), "/a");
  EXPECT_EQ(TrimRight("", '/'), "");
}

// The rows at the limits fail at different points: 9223372036854775808 is refused only when its
// sign is turned, while -9223372036854775809 is refused at its last digit. The row with zeros
// before the maximum shows that range is judged by value and not by the number of digits.
TEST(TextTest, ParseInt64) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view in;
    // An empty optional means refusal, which keeps it apart from a parsed 0.
    std::optional<std::int64_t> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"0", 0},
           {"5", 5},
           {"+7", 7},
           {"007", 7},
           {"-0", 0},
           {"+0", 0},
           {"-3", -3},
           {"9223372036854775807", kMax},
           {"+009223372036854775807", kMax},
           {"-9223372036854775808", kMin},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"99999999999999999999", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"-", std::nullopt},
           {"+-5", std::nullopt},
           {"--5", std::nullopt},
           {" 5", std::nullopt},
           {"5 ", std::nullopt},
           {"5s", std::nullopt},
           {"1_0", std::nullopt},
           {"1,000", std::nullopt},
           {"0x10", std::nullopt},
           {"1.0", std::nullopt},
           {"1e3", std::nullopt},
           {"\xD9\xA5"sv, std::nullopt},  // ARABIC-INDIC DIGIT FIVE
       }) {
    EXPECT_EQ(ParseInt64(c.in), c.want) << '"' << c.in << '"';
  }
}

}  // namespace
}  // namespace platform
