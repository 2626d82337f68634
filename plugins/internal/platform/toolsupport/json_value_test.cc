/*
 * Runs JSON texts through Parse and compares the outcome with tables of expected output or error
 * messages. Accepted documents go through Reparse, which writes the tree back compactly, so one
 * string comparison covers types, order and number text together. String cases look at the decoded
 * text directly, and rejected inputs also check that the target value keeps its old contents. The
 * last two tests build trees at the nesting bound, to show where parsing stops and that deep
 * values need little stack.
 */
#include "platform/toolsupport/json_value.h"

#include <string>
#include <utility>

#include "gtest/gtest.h"
#include "platform/testing/json_text.h"
#include "platform/testing/small_stack.h"

namespace platform::json {
namespace {

using test_support::CompactJSON;
using test_support::NestedJSON;
using test_support::RunOnSmallStack;

// The parsed value written back compactly, or the error text.
std::string Reparse(std::string_view text) {
  Value v;
  // An Error converts to true when it holds a failure, so this branch is the failing one. The
  // prefix makes a rejected input show up as a readable mismatch in the table test.
  if (Error err = Parse(text, &v)) return "error: " + err.message();
  return CompactJSON(v);
}

TEST(ParseTest, AcceptsStrictJSON) {
  // The expected text pins what the tree must preserve: numbers keep their spelling ("1E-7",
  // "12.50", thirty digits), members keep their input order, and a repeated name stays as two
  // members instead of the last one winning.
  const std::pair<std::string, std::string> cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , -2.5e+3 , true , null ] } \n",
       "{\"a\":[1,-2.5e+3,true,null]}"},
      {"0", "0"},
      {"-0", "-0"},
      {"1E-7", "1E-7"},
      {"12.50", "12.50"},
      {"[]", "[]"},
      {"[ ]", "[]"},
      {"{}", "{}"},
      {"[[],{},\"\"]", "[[],{},\"\"]"},
      {"false", "false"},
      {"\"x\"", "\"x\""},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"{\"b\":[2,1],\"A\":1.0}", "{\"b\":[2,1],\"A\":1.0}"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Reparse(in), want) << in;
}

TEST(ParseTest, DecodesStrings) {
  // Raw literals hand the backslashes to the parser undecoded. Ill-formed bytes give one U+FFFD
  // each, so the cut-off sequence e2 82 becomes two. In the case with two high surrogates, the
  // first is unpaired and replaced, while the second still pairs with the low one. "\xff" and "b"
  // are separate literals because b is a hex digit and would extend the escape.
  const std::pair<std::string, std::string> cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20ac")", "A\u00e9\u00e9\u20ac"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00")", "\uFFFD"},
      {R"("\ud83dx")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},
      {"\"caf\u00e9 \U0001F600 /\x7f\"", "caf\u00e9 \U0001F600 /\x7f"},
      {"\"a\xff" "b\xc3\"", "a\uFFFDb\uFFFD"},
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    Value v;
    ASSERT_FALSE(Parse(in, &v)) << in;
    ASSERT_EQ(v.type(), Value::Type::kString) << in;
    EXPECT_EQ(v.text(), want) << in;
  }
  // Member names are decoded by the same routine as string values, so an unpaired surrogate in a
  // name is replaced too.
  Value v;
  ASSERT_FALSE(Parse(R"({"\u0041\ud800":1})", &v));
  EXPECT_EQ(v.members().at(0).first, "A\uFFFD");
}

TEST(ParseTest, RejectsMalformedDocuments) {
  // Input that stops too early reports the end of input even where a digit was required, as in
  // "1.". For "01" the number ends after the 0, so the 1 is reported as text after the top-level
  // value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"1 x", "invalid character 'x' after top-level value"},
      {"[1] [2]", "invalid character '[' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1eX", "invalid character 'X' in exponent of numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"nul", "unexpected end of JSON input"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\":1,}",
       "invalid character '}' looking for beginning of object key string"},
      {"{'a':1}",
       "invalid character '\\'' looking for beginning of object key string"},
      {"{1:2}",
       "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}",
       "invalid character '\"' after object key:value pair"},
      {"[1}", "invalid character '}' after array element"},
      {"/*c*/1", "invalid character '/' looking for beginning of value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\x01\"", 4),
       "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"",
       "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\ud83d\\uzzzz\"",
       "invalid character 'z' in \\u hexadecimal character escape"},
      {"\xef\xbb\xbf" "1",
       "invalid character '\\xef' looking for beginning of value"},
      {"\v1", "invalid character '\\x0b' looking for beginning of value"},
  };
  for (const auto& [in, want] : cases) {
    Value v;
    // Gives the target known contents first. Parse builds into a local value and moves it out only
    // on success, so "before" must survive each failure.
    ASSERT_FALSE(Parse("\"before\"", &v));
    Error err = Parse(in, &v);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), want) << in;
    EXPECT_EQ(v.text(), "before") << "changed on failure: " << in;
  }
}

TEST(ParseTest, NestingBoundIsTenThousandLevels) {
  for (bool objects : {false, true}) {
    Value v;
    // Exactly kMaxDepth levels pass and one more fails, for arrays and objects alike, since both
    // count against the same list of open containers.
    EXPECT_FALSE(Parse(NestedJSON(kMaxDepth, objects), &v)) << objects;
    Error err = Parse(NestedJSON(kMaxDepth + 1, objects), &v);
    ASSERT_TRUE(err) << objects;
    EXPECT_EQ(err.message(), "nesting deeper than 10000 levels");
  }
  // Far past the bound fails the same way, without running out of stack.
  Value v;
  // The parser returns at the first bracket beyond the bound, so the remaining millions are not
  // read.
  EXPECT_TRUE(Parse(std::string(10'000'000, '['), &v));
}

TEST(ValueTest, DeepValuesNeedNoDeepStack) {
  RunOnSmallStack([] {
    for (bool objects : {false, true}) {
      const std::string text = NestedJSON(kMaxDepth, objects);
      Value v;
      ASSERT_FALSE(Parse(text, &v));
      EXPECT_EQ(CompactJSON(v), text);
      Value moved = std::move(v);
      // Assigning does not run the destructor of `moved` itself. Its vectors drop their old
      // elements, and the child's destructor then takes the remaining levels apart in its loop.
      moved = Value();
    }
  });
}

}  // namespace
}  // namespace platform::json
