/*
 * Checks the Scanner against tables of texts and against Parse and CheckDocument. A helper feeds a
 * text in chosen pieces and folds the outcome into one comparable record, so the same expectation
 * serves for a whole text, single bytes and every two-piece split. Further tests pin the nesting
 * bound and the difference between checking a stream's first value and checking a whole document.
 */
#include "platform/json_scanner.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/testing/json_text.h"
#include "platform/toolsupport/json_value.h"

namespace platform::json {
namespace {

using test_support::CompactJSON;
using test_support::NestedJSON;

// The outcome of one scan. The size counts from the start of the text, leading white space
// included, and stays 0 unless the value was completed, so failures compare equal whatever number
// of bytes had been taken.
struct Scanned {
  bool done = false;
  std::string error;
  std::size_t size = 0;
  bool operator==(const Scanned&) const = default;
};

// Lets gtest print both sides readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Scanned& s) {
  return os << "{done " << s.done << ", error \"" << s.error << "\", size "
            << s.size << "}";
}

// Scans `text` in pieces cut at `cuts` (ascending offsets), stopping at the
// first piece the scanner does not take whole, as a stream reader would.
Scanned Scan(std::string_view text, const std::vector<std::size_t>& cuts) {
  Scanner sc;
  std::size_t from = 0;
  std::size_t taken = 0;  // bytes of the first value
  bool more = true;
  // There is one piece more than there are cuts: the last runs from the final cut to the end of
  // the text. With no cuts the whole text is one piece.
  for (std::size_t i = 0; i <= cuts.size() && more; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const std::string_view piece = text.substr(from, to - from);
    const std::size_t n = sc.Feed(piece);
    taken += n;
    // The count alone is not enough to go on: a piece that ends exactly with the value, such as
    // "[]", is taken whole too. An empty piece gives 0 == 0 and the loop continues.
    more = n == piece.size() && !sc.done() && !sc.error();
    from = to;
  }
  // Still wanting more here means that the text ran out first. This completes a number such as
  // "123", which has no closing byte of its own, and turns "[1,2" into an error.
  if (more) sc.Finish();
  return {sc.done(), sc.error() ? sc.error().message() : "",
          sc.done() ? taken : 0};
}

Scanned Ends(std::size_t size) { return {true, "", size}; }
Scanned Fails(std::string error) { return {false, std::move(error), 0}; }

TEST(ScannerTest, FindsTheFirstValueWhereverTheTextIsCut) {
  const std::string kEnd = "unexpected end of JSON input";
  // Sizes leave out whatever follows the value. "01" ends after 1 byte because no digit may follow
  // a leading zero, while in "[0123]" the same digit fails, as the array then expects a comma or a
  // bracket.
  const std::pair<std::string, Scanned> cases[] = {
      {"", Fails(kEnd)},
      {" ", Fails(kEnd)},
      {"0", Ends(1)},
      {"-0", Ends(2)},
      {"12.5e-3", Ends(7)},
      {"1E7 ", Ends(3)},
      {"01", Ends(1)},
      {"123", Ends(3)},
      {"-", Fails(kEnd)},
      {"1.", Fails(kEnd)},
      {"1e+", Fails(kEnd)},
      {"-x", Fails("invalid character 'x' in numeric literal")},
      {"1.e5",
       Fails("invalid character 'e' after decimal point in numeric literal")},
      {"1eX", Fails("invalid character 'X' in exponent of numeric literal")},
      {"+1", Fails("invalid character '+' looking for beginning of value")},
      {"tru", Fails(kEnd)},
      {"true", Ends(4)},
      {"truex", Ends(4)},
      {"trUe", Fails("invalid character 'U' in literal true (expecting 'u')")},
      {"nul", Fails(kEnd)},
      {"null,", Ends(4)},
      {"false", Ends(5)},
      {R"("")", Ends(2)},
      {R"("a\"b")", Ends(6)},
      {R"("\u12g4")",
       Fails("invalid character 'g' in \\u hexadecimal character escape")},
      {R"("\ud83d\ude00"x)", Ends(14)},
      {"\"a\nb\"", Fails("invalid character '\\n' in string literal")},
      {std::string("\"a\x01\"", 4),
       Fails("invalid character '\\x01' in string literal")},
      {R"("\x")", Fails("invalid character 'x' in string escape code")},
      {"\"\xff\xc3\" tail", Ends(4)},
      {"\"abc", Fails(kEnd)},
      {"\"\\u12", Fails(kEnd)},
      {"[]", Ends(2)},
      {"[ ]", Ends(3)},
      {"[1,2] garbage", Ends(5)},
      {"[1] [2]", Ends(3)},
      {"[1,2", Fails(kEnd)},
      {"[1,]", Fails("invalid character ']' looking for beginning of value")},
      {"[,1]", Fails("invalid character ',' looking for beginning of value")},
      {"[1 2]", Fails("invalid character '2' after array element")},
      {"[1}", Fails("invalid character '}' after array element")},
      {"[0123]", Fails("invalid character '1' after array element")},
      {R"([[],{},""])", Ends(10)},
      {"[-0.5e10,1E+2]", Ends(14)},
      {" \t\r\n[1] ", Ends(7)},
      {"{}", Ends(2)},
      {"{}{", Ends(2)},
      {"{ }", Ends(3)},
      {R"({"a":[1,{"b":null}]} x)", Ends(20)},
      {R"({"a":)", Fails(kEnd)},
      {R"({"a":1,})",
       Fails("invalid character '}' looking for beginning of object key "
             "string")},
      {"{'a':1}",
       Fails("invalid character '\\'' looking for beginning of object key "
             "string")},
      {"{1:2}",
       Fails("invalid character '1' looking for beginning of object key "
             "string")},
      {R"({"a" 1})", Fails("invalid character '1' after object key")},
      {R"({"a":1 "b":2})",
       Fails("invalid character '\"' after object key:value pair")},
      {"/*c*/1", Fails("invalid character '/' looking for beginning of value")},
      {"\xef\xbb\xbf" "1",
       Fails("invalid character '\\xef' looking for beginning of value")},
      {"\v1",
       Fails("invalid character '\\x0b' looking for beginning of value")},
  };
  // The trace names the text in each failure below, since the loop shares its expectations among
  // all cases.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(Scan(text, {}), want);
    // Cutting at 1, 2, up to size - 1 makes every piece one byte long, so the state has to survive
    // between any two bytes, even inside an escape or a literal.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    EXPECT_EQ(Scan(text, every), want) << "one byte at a time";
    // Both ends are included on purpose: cuts at 0 and at the size feed an empty piece, which must
    // change nothing.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      EXPECT_EQ(Scan(text, {i}), want) << "cut at " << i;
    }
    // The parser agrees: a first value that fails fails a whole document
    // the same way, and one that ends parses on its own.
    Value v;
    // Only the first value is handed to Parse when the scan succeeded, because trailing bytes
    // would fail as a document. A failed scan has to match on the full text.
    if (want.done) {
      EXPECT_FALSE(Parse(text.substr(0, want.size), &v));
    } else {
      EXPECT_EQ(Parse(text, &v).message(), want.error);
    }
    // Here the full text is used in every case, so for "01" both must complain about the second
    // digit.
    EXPECT_EQ(CheckDocument(text).message(), Parse(text, &v).message());
  }
}

TEST(ScannerTest, NestingBoundIsTenThousandLevels) {
  for (bool objects : {false, true}) {
    const std::string ok = NestedJSON(kMaxDepth, objects);
    // The bound is inclusive: exactly kMaxDepth levels pass and one more fails, for arrays and
    // objects alike.
    EXPECT_EQ(Scan(ok, {}), Ends(ok.size())) << objects;
    EXPECT_EQ(Scan(NestedJSON(kMaxDepth + 1, objects), {}),
              Fails("nesting deeper than 10000 levels"))
        << objects;
  }
  // The depth error comes at the first bracket over the bound, so it wins over the missing closing
  // brackets. The message is spelled out, so changing kMaxDepth breaks this test.
  EXPECT_EQ(Scan(std::string(10'000'000, '['), {}).error,
            "nesting deeper than 10000 levels");
}

// The verdict as text: the compact value, or "error: " and the message.
std::string Verdict(std::string_view text, const Error& err) {
  // The error passed in comes first. A text that was accepted but that Parse refuses gets a
  // different prefix, which matches none of the expected strings and so shows the disagreement.
  if (err) return "error: " + err.message();
  Value v;
  if (Error perr = Parse(text, &v)) return "parse error: " + perr.message();
  return CompactJSON(v);
}

TEST(ScannerTest, StreamIgnoresWhatFollowsTheFirstValueAndDocumentDoesNot) {
  // For one input, `whole` is the verdict on it as a document and `first` the verdict on its first
  // value alone.
  struct Case {
    std::string in;
    std::string whole;
    std::string first;
  };
  const Case cases[] = {
      {" [1,2] ", "[1,2]", "[1,2]"},
      {"[1,2] garbage",
       "error: invalid character 'g' after top-level value", "[1,2]"},
      {"{}{", "error: invalid character '{' after top-level value", "{}"},
      {"0123", "error: invalid character '1' after top-level value", "0"},
      {"truex", "error: invalid character 'x' after top-level value", "true"},
      {"\"a\"\xff", "error: invalid character '\\xff' after top-level value",
       "\"a\""},
      {"1 [", "error: invalid character '[' after top-level value", "1"},
      {"", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"  \n", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"[1,2", "error: unexpected end of JSON input",
       "error: unexpected end of JSON input"},
      {"[1,x] 2", "error: invalid character 'x' looking for beginning of value",
       "error: invalid character 'x' looking for beginning of value"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verdict(c.in, CheckDocument(c.in)), c.whole) << c.in;
    Value v;
    EXPECT_EQ(Verdict(c.in, Parse(c.in, &v)), c.whole) << c.in;
    Scanner sc;
    // For "0123" this is 1, so only "0" is parsed below. After a syntax error it is 0, but then
    // the error decides the verdict and the empty text is not parsed.
    const std::size_t taken = sc.Feed(c.in);
    sc.Finish();
    EXPECT_EQ(Verdict(c.in.substr(0, taken), sc.error()), c.first) << c.in;
  }
}

}  // namespace
}  // namespace platform::json
