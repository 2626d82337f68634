/*
 * Checks JSON writing, parsing, decoding and incremental scanning against literal texts and exact
 * error messages. Inner and Sample serve as model records: one WriteJSON overload writes each, and
 * two ReadJSON overloads read it, from a Reader over raw text or from a parsed Value tree. The
 * later tests play the routes against one another: what ParseFirst reports is the expected result
 * for the Scanner, however the text is cut, and what UnmarshalFirst stores is the expected result
 * for a Decoder fed by a Reader. Depth tests run on a thread with a small stack, so that recursion
 * per nesting level would show as a crash.
 */
#include "platform/json.h"

#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace platform::json {
namespace {

using ::testing::HasSubstr;

// ---- Writer

struct QuoteCase {
  // Printed when a case fails, since the raw bytes of some inputs would be unreadable in a log.
  const char* name;
  // A std::string with an explicit length can hold the NUL byte of the control character case; a
  // plain literal would end there.
  std::string in;
  std::string want;  // without the surrounding quotes
};

TEST(AppendQuotedTest, EscapesExactlyWhatTheWireFormatRequires) {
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
    // Starting from a non-empty string shows that the text is appended and that what was there
    // stays.
    std::string out = "x";
    AppendQuoted(&out, c.in);
    EXPECT_EQ(out, "x\"" + c.want + "\"") << c.name;
  }
}

// No call here asks for a comma or a colon; the Writer has to place them from the order of calls.
// The empty containers and the null after them check that closing an inner container brings back
// the comma state of the outer one.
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
  // At 20 characters with its sign, the minimum is the longest text an int64 can give.
  w.Int(std::numeric_limits<std::int64_t>::min());
  w.Key("max");
  w.Int(std::numeric_limits<std::int64_t>::max());
  w.Key("zero");
  w.Int(0);
  w.Key("t");
  w.Bool(true);
  w.Key("f");
  w.Bool(false);
  w.Key("d");
  // 0.1 has no exact binary form, so the expected text holds only if the writer picks a short form
  // that reads back, not the full decimal expansion.
  w.Double(0.1);
  w.Key("<k>");
  w.String("");
  w.EndObject();
  ASSERT_FALSE(w.error());
  EXPECT_EQ(w.text(),
            "{\"a\":[1,{},[],null],\"min\":-9223372036854775808,"
            "\"max\":9223372036854775807,\"zero\":0,\"t\":true,\"f\":false,"
            "\"d\":0.1,\"\\u003ck\\u003e\":\"\"}");
}

TEST(WriterTest, RefusesNonFiniteDoubles) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The bad number sits between two good ones, so the failure comes when part of the array has
    // been handled. The old content must survive, which means no partial text may reach the
    // caller's string.
    std::string out = "unchanged";
    Error err = Marshal(std::vector<double>{1.5, d, 2.5}, &out);
    ASSERT_TRUE(err) << d;
    EXPECT_THAT(err.message(), HasSubstr("unsupported value"));
    EXPECT_EQ(out, "unchanged");
  }
}

// A string literal decays to const char*, and C++ prefers the built-in conversion from pointer to
// bool over a user-defined one to a string class. Without an overload that catches literals, this
// could come out as true.
TEST(WriterTest, StringLiteralIsWrittenAsString) {
  std::string out;
  ASSERT_FALSE(Marshal("<x>", &out));
  EXPECT_EQ(out, "\"\\u003cx\\u003e\"");
}

// A small record as the modules above write and read theirs.
struct Inner {
  // These defaults are visible in results: a list element that fails to decode stays in the list
  // with n 0 and on false.
  std::int64_t n = 0;
  bool on = false;
};

// The tests fill this by position, as in {"old", 1, {"old"}, {2, false}, {}}, so reordering the
// fields means changing those initializers along with the key order in WriteJSON.
struct Sample {
  std::string id;
  std::int64_t time_ms = 0;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> list;
};

// Keys appear in the output in the order of these calls, and the expected texts depend on it. The
// overload stands in the namespace of the record, where argument-dependent lookup finds it for
// calls made from templates.
void WriteJSON(Writer& w, const Inner& in) {
  w.BeginObject();
  w.Key("n");
  w.Int(in.n);
  w.Key("on");
  w.Bool(in.on);
  w.EndObject();
}

void WriteJSON(Writer& w, const Sample& s) {
  w.BeginObject();
  w.Key("id");
  w.String(s.id);
  w.Key("time_ms");
  w.Int(s.time_ms);
  w.Key("tags");
  // The vector overloads come from the included header; for the list of records further down, the
  // elements end up in the WriteJSON for Inner above.
  WriteJSON(w, s.tags);
  w.Key("inner");
  WriteJSON(w, s.inner);
  w.Key("list");
  WriteJSON(w, s.list);
  w.EndObject();
}

// The second argument is the record's name as errors show it, both as a type ("of type inner") and
// as the start of a path when no other record encloses it ("inner.n"). The table ties member names
// to the addresses of the fields to fill.
void ReadJSON(Decoder& d, Reader& r, Inner* in) {
  d.Object(r, "inner", {{"n", &in->n}, {"on", &in->on}});
}

void ReadJSON(Decoder& d, Reader& r, Sample* s) {
  d.Object(r, "sample",
           {{"id", &s->id},
            {"time_ms", &s->time_ms},
            {"tags", &s->tags},
            {"inner", &s->inner},
            {"list", &s->list}});
}

// Twin of the Reader overload for a parsed tree. Both tables must list the same names and fields,
// as ReaderTest compares the results of the two routes.
void ReadJSON(Decoder& d, const Value& v, Inner* in) {
  d.Object(v, "inner", {{"n", &in->n}, {"on", &in->on}});
}

// Needs the same table as the Reader overload for Sample; a field added to one of them alone would
// make the two routes disagree.
void ReadJSON(Decoder& d, const Value& v, Sample* s) {
  d.Object(v, "sample",
           {{"id", &s->id},
            {"time_ms", &s->time_ms},
            {"tags", &s->tags},
            {"inner", &s->inner},
            {"list", &s->list}});
}

// A default record shows that empty strings, zeros and empty lists are written out rather than
// dropped.
TEST(RecordTest, WritesEveryFieldInOrderAndReadsItBack) {
  Sample s;
  std::string out;
  ASSERT_FALSE(Marshal(s, &out));
  EXPECT_EQ(out,
            "{\"id\":\"\",\"time_ms\":0,\"tags\":[],"
            "\"inner\":{\"n\":0,\"on\":false},\"list\":[]}");

  s = {"e\n1", -5, {"a", "b"}, {7, true}, {{1, false}, {2, true}}};
  ASSERT_FALSE(Marshal(s, &out));
  EXPECT_EQ(out,
            "{\"id\":\"e\\n1\",\"time_ms\":-5,\"tags\":[\"a\",\"b\"],"
            "\"inner\":{\"n\":7,\"on\":true},"
            "\"list\":[{\"n\":1,\"on\":false},{\"n\":2,\"on\":true}]}");
  // Sample has no operator==, so the copy is compared through its text: writing it again must give
  // the same bytes.
  Sample back;
  ASSERT_FALSE(Unmarshal(out, &back));
  std::string again;
  ASSERT_FALSE(Marshal(back, &again));
  EXPECT_EQ(again, out);
}

// ---- Parser

// The parsed value written back compactly, or the error text.
std::string Reparse(std::string_view text, bool whole = true) {
  // With `whole` set, anything but white space after the value is an error; without it, parsing
  // stops at the end of the first value.
  Value v;
  Error err = whole ? Parse(text, &v) : ParseFirst(text, &v);
  // The prefix lets one expected string stand for success or failure, and no JSON text starts with
  // it.
  if (err) return "error: " + err.message();
  std::string out;
  if (Error werr = Marshal(v, &out)) return "write error: " + werr.message();
  return out;
}

// Numbers come back as they were spelled: 12.50 keeps its zero, 1E-7 its capital E, and a 30-digit
// integer all of its digits. Duplicate keys both survive in order, so choosing between them is
// left to the decoder.
TEST(ParseTest, AcceptsStrictJSON) {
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
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Reparse(in), want) << in;
}

TEST(ParseTest, DecodesStrings) {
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
  // Member names go through the same decoding as string values, including the replacement of a
  // lone surrogate.
  Value v;
  ASSERT_FALSE(Parse(R"({"\u0041\ud800":1})", &v));
  EXPECT_EQ(v.members().at(0).first, "A\uFFFD");
}

// Text that stops too early gets the end-of-input message, while a wrong byte is named together
// with what was being read. In 01 the number is complete after the 0, so the complaint is about a
// 1 after the top-level value, not about a leading zero.
TEST(ParseTest, RejectsMalformedDocuments) {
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
    // Gives v a known content first, so that the last check can show a failed parse leaves the old
    // value in place.
    ASSERT_FALSE(Parse("\"before\"", &v));
    Error err = Parse(in, &v);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), want) << in;
    EXPECT_EQ(v.text(), "before") << "changed on failure: " << in;
  }
}

// A fault inside the first value fails both modes alike, and one behind it fails only the
// whole-text mode. For 0123 the first value is 0, since a number cannot go on after a leading
// zero.
TEST(ParseTest, StreamModeIgnoresWhatFollowsTheFirstValue) {
  // A text with what Reparse gives for it in its two modes: as a whole document, and up to the end
  // of the first value.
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
    EXPECT_EQ(Reparse(c.in, true), c.whole) << c.in;
    EXPECT_EQ(Reparse(c.in, false), c.first) << c.in;
  }
}

// Nested(2, false) is [[1]] and Nested(2, true) is {"k":{"k":1}}; the innermost 1 adds no level.
// The text has no white space, so it can be compared directly with what Marshal writes.
std::string Nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

// The bound is inclusive: 10000 levels parse and 10001 do not, for arrays and objects alike.
TEST(ParseTest, NestingBoundIsTenThousandLevels) {
  for (bool objects : {false, true}) {
    Value v;
    EXPECT_FALSE(Parse(Nested(kMaxDepth, objects), &v)) << objects;
    Error err = Parse(Nested(kMaxDepth + 1, objects), &v);
    ASSERT_TRUE(err) << objects;
    EXPECT_EQ(err.message(), "nesting deeper than 10000 levels");
  }
  // Far past the bound fails the same way, without running out of stack.
  Value v;
  EXPECT_TRUE(Parse(std::string(10'000'000, '['), &v));
  EXPECT_TRUE(ParseFirst(std::string(10'000'000, '['), &v));
}

// Runs `fn` on a thread with a deliberately small stack.
void RunOnSmallStack(void (*fn)()) {
  // The ASSERT macros leave the function with a plain return, which is why it has to return void.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // 256 KiB spread over 10000 levels is about 26 bytes per level, less than a call frame needs, so
  // code that recurses once per level overflows.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and `fn` travels
  // through the void* argument, cast back inside the thread.
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* arg) -> void* {
                  reinterpret_cast<void (*)()>(arg)();
                  return nullptr;
                },
                reinterpret_cast<void*>(fn)),
            0);
  // Waiting here makes the checks inside `fn` finish before the calling test goes on and ends.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// Parsing, copying, comparing, writing and destroying each have to walk 10000 levels, and each
// could recurse; all of them run on the small stack.
TEST(ValueTest, DeepValuesNeedNoDeepStack) {
  RunOnSmallStack([] {
    for (bool objects : {false, true}) {
      const std::string text = Nested(kMaxDepth, objects);
      Value v;
      ASSERT_FALSE(Parse(text, &v));
      Value copy = v;
      EXPECT_TRUE(copy == v);
      std::string out;
      ASSERT_FALSE(Marshal(copy, &out));
      EXPECT_EQ(out, text);
      // Assignment has to drop the deep content too, here and in the next line, where v gives up
      // its own.
      copy = Value();
      v = copy;
    }
  });
}

TEST(ValueTest, EqualityLooksAtTypeContentAndOrder) {
  // The lambda returns a value, so it uses EXPECT; an ASSERT would need a void return type.
  auto parse = [](std::string_view text) {
    Value v;
    EXPECT_FALSE(Parse(text, &v)) << text;
    return v;
  };
  EXPECT_TRUE(parse("{\"a\":[1,\"x\",true]}") == parse("{ \"a\" : [1,\"x\",true] }"));
  // Numbers are compared by their text, so 1 and 1.0 differ although they are equal as quantities.
  EXPECT_FALSE(parse("1") == parse("1.0"));
  EXPECT_FALSE(parse("\"1\"") == parse("1"));
  EXPECT_FALSE(parse("true") == parse("false"));
  EXPECT_FALSE(parse("[1,2]") == parse("[2,1]"));
  EXPECT_FALSE(parse("[1]") == parse("[1,1]"));
  // Members are compared in order, which makes objects with the same members in another order
  // unequal.
  EXPECT_FALSE(parse("{\"a\":1,\"b\":2}") == parse("{\"b\":2,\"a\":1}"));
  EXPECT_FALSE(parse("{\"a\":1}") == parse("{\"A\":1}"));
  EXPECT_FALSE(parse("null") == parse("[]"));
}

// ---- Decoder

TEST(DecoderTest, IntegersMustBePlainAndInRange) {
  const std::pair<std::string, std::int64_t> ok[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-0", 0},
      {"42", 42},
  };
  for (const auto& [in, want] : ok) {
    // 7 is none of the expected results, so a decode that reports success without storing anything
    // is caught.
    std::int64_t n = 7;
    ASSERT_FALSE(Unmarshal(in, &n)) << in;
    EXPECT_EQ(n, want) << in;
  }
  const std::pair<std::string, std::string> bad[] = {
      {"9223372036854775808", "number 9223372036854775808"},
      {"-9223372036854775809", "number -9223372036854775809"},
      {"1.0", "number 1.0"},
      {"1e2", "number 1e2"},
      {"1E2", "number 1E2"},
      {"\"5\"", "string"},
      {"true", "bool"},
      {"[]", "array"},
      {"{}", "object"},
  };
  for (const auto& [in, what] : bad) {
    std::int64_t n = 7;
    Error err = Unmarshal(in, &n);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(),
              "cannot decode " + what + " into value of type int64");
    EXPECT_EQ(n, 7) << in;
  }
  // An error quotes at most the start of a long number: of these 100 digits, 40 appear, followed
  // by three dots.
  std::int64_t n = 7;
  Error err = Unmarshal(std::string(100, '9'), &n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode number " + std::string(40, '9') +
                               "... into value of type int64");
}

// Null means "no change" for strings, numbers, booleans and records, but it clears a list. Each
// field starts with a non-default value so that the difference shows.
TEST(DecoderTest, NullLeavesScalarsAndEmptiesLists) {
  Sample s{"keep", 5, {"a"}, {9, true}, {{1, true}}};
  ASSERT_FALSE(Unmarshal(
      R"({"id":null,"time_ms":null,"tags":null,"inner":{"n":null,"on":null},"list":null})",
      &s));
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.time_ms, 5);
  EXPECT_TRUE(s.tags.empty());
  EXPECT_EQ(s.inner.n, 9);
  EXPECT_TRUE(s.inner.on);
  EXPECT_TRUE(s.list.empty());

  // A null in place of a whole record leaves its fields alone, as does the null for the complete
  // document below.
  ASSERT_FALSE(Unmarshal("{\"inner\":null}", &s));
  EXPECT_EQ(s.inner.n, 9);
  ASSERT_FALSE(Unmarshal("null", &s));
  EXPECT_EQ(s.id, "keep");

  std::vector<std::string> list = {"x"};
  ASSERT_FALSE(Unmarshal(" null ", &list));
  EXPECT_TRUE(list.empty());
  // The same rule for a list at the top level; the comma after null is ignored because only the
  // first value is read.
  std::vector<Inner> records = {{1, true}};
  ASSERT_FALSE(UnmarshalFirst("null,", &records));
  EXPECT_TRUE(records.empty());
}

TEST(DecoderTest, MatchesMemberNamesExactlyThenWithoutCase) {
  struct Pair {
    std::string lower, upper;
  };
  // The table has two names that differ in case alone. An exact match wins wherever it stands in
  // the table; Id and iD match neither exactly and go to the first entry. Members with no match,
  // such as extra and ids, are skipped without an error.
  auto read = [](std::string_view text) {
    Pair p;
    Value v;
    EXPECT_FALSE(Parse(text, &v));
    Decoder d;
    d.Object(v, "pair", {{"id", &p.lower}, {"ID", &p.upper}});
    EXPECT_FALSE(d.error());
    return p.lower + "|" + p.upper;
  };
  EXPECT_EQ(read(R"({"ID":"u","id":"l"})"), "l|u");
  EXPECT_EQ(read(R"({"Id":"x"})"), "x|");  // first field that folds equal
  EXPECT_EQ(read(R"({"iD":"x","extra":1,"ids":2})"), "x|");

  Sample s;
  ASSERT_FALSE(Unmarshal(
      R"({"ID":"a","Time_MS":3,"TAGS":["t"],"Inner":{"N":4,"ON":true}})", &s));
  EXPECT_EQ(s.id, "a");
  EXPECT_EQ(s.time_ms, 3);
  EXPECT_EQ(s.tags, std::vector<std::string>{"t"});
  EXPECT_EQ(s.inner.n, 4);
  EXPECT_TRUE(s.inner.on);

  // U+017F folds to s and U+212A to k; other look-alikes do not match.
  struct Keys {
    std::string s, k;
  } keys;
  Value v;
  ASSERT_FALSE(Parse("{\"\u017F\":\"long s\",\"\u212A\":\"kelvin\"}", &v));
  Decoder d;
  d.Object(v, "keys", {{"s", &keys.s}, {"k", &keys.k}});
  EXPECT_EQ(keys.s, "long s");
  EXPECT_EQ(keys.k, "kelvin");
  // The Cyrillic letter looks like s but does not fold to it, and two Kelvin signs fold to kk,
  // which is longer than the name k.
  ASSERT_FALSE(Parse("{\"\u0455\":\"cyrillic\",\"\u212A\u212A\":\"two\"}", &v));
  // Clears what the first document stored; otherwise the checks for empty strings would see the
  // old texts.
  keys = {};
  d.Object(v, "keys", {{"s", &keys.s}, {"k", &keys.k}});
  EXPECT_EQ(keys.s, "");
  EXPECT_EQ(keys.k, "");
  EXPECT_FALSE(d.error());
}

// Members that reach the same field overwrite one another in document order, even when one matched
// exactly and the next without regard to case. A second list replaces the first instead of
// extending it.
TEST(DecoderTest, LaterMemberWins) {
  Sample s;
  ASSERT_FALSE(Unmarshal(
      R"({"id":"first","ID":"second","tags":["a"],"tags":["b","c"]})", &s));
  EXPECT_EQ(s.id, "second");
  // The extra parentheses stop the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(s.tags, (std::vector<std::string>{"b", "c"}));
}

// Five values here have the wrong type, and the error names the first, the 5 for id. Decoding
// carries on past it, so the good values that follow are still stored and the fields with bad ones
// keep what they had.
TEST(DecoderTest, WrongTypeIsReportedAfterDecodingTheRest) {
  Sample s{"old", 1, {"old"}, {2, false}, {}};
  Error err = Unmarshal(
      R"({"id":5,"time_ms":"7","tags":["new",3],"inner":{"n":1.5,"on":true},)"
      R"("list":[{"n":8},"x",{"n":9}]})",
      &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode number 5 into sample.id of type string");
  EXPECT_EQ(s.id, "old");
  EXPECT_EQ(s.time_ms, 1);
  // A bad element still takes its place in the list, with the default value, so the positions of
  // the others do not shift.
  EXPECT_EQ(s.tags, (std::vector<std::string>{"new", ""}));
  EXPECT_EQ(s.inner.n, 2);
  EXPECT_TRUE(s.inner.on);
  ASSERT_EQ(s.list.size(), 3u);
  EXPECT_EQ(s.list[0].n, 8);
  EXPECT_EQ(s.list[1].n, 0);
  EXPECT_EQ(s.list[2].n, 9);
}

// A path joins the record name and the member names with dots and leaves out list positions: the n
// inside the list is sample.list.n. With no enclosing member the text says "value" instead.
TEST(DecoderTest, ErrorTextsNameTheFieldPath) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"time_ms":"7"})",
       "cannot decode string into sample.time_ms of type int64"},
      {R"({"time_ms":true})",
       "cannot decode bool into sample.time_ms of type int64"},
      {R"({"tags":"a"})", "cannot decode string into sample.tags of type array"},
      {R"({"tags":[1]})", "cannot decode number 1 into sample.tags of type string"},
      {R"({"inner":[]})", "cannot decode array into sample.inner of type inner"},
      {R"({"inner":{"on":"yes"}})",
       "cannot decode string into sample.inner.on of type bool"},
      {R"({"list":[{"n":1e3}]})",
       "cannot decode number 1e3 into sample.list.n of type int64"},
      {R"("sample")", "cannot decode string into value of type sample"},
  };
  for (const auto& [in, want] : cases) {
    Sample s;
    Error err = Unmarshal(in, &s);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), want) << in;
  }
  std::vector<Inner> list;
  Error err = Unmarshal(R"([{"n":1},{"n":"2"}])", &list);
  ASSERT_TRUE(err);
  // With no Sample around the list, the path starts at the element's own record name.
  EXPECT_EQ(err.message(), "cannot decode string into inner.n of type int64");
  err = Unmarshal(R"({"n":1})", &list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode object into value of type array");
}

// The object is complete and the stray x comes after it, so storing while parsing would already
// have changed the record when the error turned up. UnmarshalFirst takes the same text because it
// stops before the x.
TEST(DecoderTest, SyntaxIsCheckedBeforeAnythingIsStored) {
  Sample s{"keep", 5, {}, {}, {}};
  Error err = Unmarshal(R"({"id":"new","time_ms":6} x)", &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.time_ms, 5);
  ASSERT_FALSE(UnmarshalFirst(R"({"id":"new","time_ms":6} x)", &s));
  EXPECT_EQ(s.id, "new");
  EXPECT_EQ(s.time_ms, 6);
}

// ---- Scanner and Reader

struct Scanned {
  // True once the first value is complete, which is not the case for text that fails or stops
  // halfway.
  bool done = false;
  std::string error;
  // Bytes from the start of the text to the end of the value, leading white space included; 0 when
  // no value was completed.
  std::size_t size = 0;
  bool operator==(const Scanned&) const = default;
};

// Lets a failed comparison print its fields instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Scanned& s) {
  return os << "{done " << s.done << ", error \"" << s.error << "\", size "
            << s.size << "}";
}

// Scans `text` in pieces cut at `cuts` (ascending offsets), stopping at the
// first piece the scanner does not take whole, as a stream reader would.
Scanned Scan(std::string_view text, const std::vector<std::size_t>& cuts) {
  Scanner sc;
  std::size_t from = 0;
  bool more = true;
  // n cuts make n + 1 pieces, the last running to the end of the text. For "[1] x" cut at 2 the
  // pieces are "[1" and "] x"; the second completes the value, so the loop ends there. A cut at
  // either end gives an empty piece, which must change nothing.
  for (std::size_t i = 0; i <= cuts.size() && more; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    const std::string_view piece = text.substr(from, to - from);
    more = sc.Feed(piece) == piece.size() && !sc.done() && !sc.error();
    from = to;
  }
  // Called only if the scanner took all pieces and is still undecided. The end of input then
  // settles it: 12 is a complete number, while [1,2 is an error.
  if (more) sc.Finish();
  return {sc.done(), sc.error() ? sc.error().message() : "",
          sc.done() ? sc.size() : 0};
}

TEST(ScannerTest, AgreesWithStreamParsingWhereverTheTextIsCut) {
  const std::string texts[] = {
      "", " ", "0", "-0", "12.5e-3", "1E7 ", "01", "-", "1.", "1e+", "-x",
      "1.e5", "1eX", "+1", "tru", "true", "truex", "trUe", "nul", "null,",
      "false", R"("")", R"("a\"b")", R"("\u12g4")", R"("\ud83d\ude00"x)",
      "\"a\nb\"", R"("\x")", "\"\xff\xc3\" tail", "\"abc", "\"\\u12",
      "[]", "[ ]", "[1,2] garbage", "[1,2", "[1,]", "[,1]", "[1 2]", "[1}",
      R"([[],{},""])", "{}", "{}{", "{ }", R"({"a":1,})", "{'a':1}", "{1:2}",
      R"({"a" 1})", R"({"a":1 "b":2})", R"({"a":[1,{"b":null}]} x)",
      R"({"a":)", "[0123]", "[-0.5e10,1E+2]", "/*c*/1", "\xef\xbb\xbf" "1",
      "\v1", " \t\r\n[1] ", "123", "[1] [2]", std::string("\"a\x01\"", 4),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    Value v;
    std::size_t end = 0;
    Error err = ParseFirst(text, &v, &end);
    // The parser's outcome is the expected one: same success, same message, and the same end
    // offset as the scanner's size.
    const Scanned want{!err, err ? err.message() : "", err ? 0 : end};
    EXPECT_EQ(Scan(text, {}), want);
    // Offsets 1 to size - 1 cut the text into single bytes, so any state the scanner needs has to
    // survive between calls.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    EXPECT_EQ(Scan(text, every), want) << "one byte at a time";
    for (std::size_t i = 0; i <= text.size(); ++i) {
      EXPECT_EQ(Scan(text, {i}), want) << "cut at " << i;
    }
  }
}

TEST(ScannerTest, NestingBoundIsTenThousandLevels) {
  for (bool objects : {false, true}) {
    const std::string ok = Nested(kMaxDepth, objects);
    EXPECT_EQ(Scan(ok, {}), (Scanned{true, "", ok.size()})) << objects;
    EXPECT_EQ(Scan(Nested(kMaxDepth + 1, objects), {}),
              (Scanned{false, "nesting deeper than 10000 levels", 0}))
        << objects;
  }
  // The brackets are not closed, yet the depth error must come before the scanner can complain
  // about the end of input.
  EXPECT_EQ(Scan(std::string(10'000'000, '['), {}).error,
            "nesting deeper than 10000 levels");
}

// Decodes the first value of `text` the way a stream reader does: scanned,
// then bound from a Reader over the scanned bytes.
template <class T>
Error ReadFirst(std::string_view text, T* out) {
  Scanner sc;
  sc.Feed(text);
  // A bare number such as 7 has no closing byte, so its end is known only when the input is
  // declared over.
  sc.Finish();
  if (sc.error()) return sc.error();
  // The Reader gets just the bytes that the scanner accepted, so it does not meet the text after
  // the first value.
  Reader r(text.substr(0, sc.size()));
  Decoder d;
  d.Bind(r, out);
  return d.error();
}

TEST(ReaderTest, BindsExactlyAsTheValueTreeDoes) {
  const std::string texts[] = {
      R"({"id":"a","time_ms":-5,"tags":["x","y"],"inner":{"n":7,"on":true},)"
      R"("list":[{"n":1},null,{"on":true}]} trailing)",
      R"({"id":null,"time_ms":null,"tags":null,"inner":{"n":null,"on":null},"list":null})",
      R"({"inner":null})",
      "null",
      R"({"ID":"u","Id":"v","Time_MS":3,"TAGS":["t"],"Inner":{"N":4,"ON":true}})",
      "{\"\u017F\":1,\"\u212A\":2,\"\u0131d\":\"dotless\",\"\u017Fid\":0}",
      R"({"id":"first","ID":"second","tags":["a"],"tags":["b","c"]})",
      R"({"id":5,"time_ms":"7","tags":["new",3],"inner":{"n":1.5,"on":true},)"
      R"("list":[{"n":8},"x",{"n":9}]})",
      R"({"time_ms":9223372036854775807,"inner":{"n":-9223372036854775808}})",
      R"({"time_ms":9223372036854775808})",
      R"({"time_ms":-0,"inner":{"n":1e2}})",
      R"({"time_ms":)" + std::string(100, '9') + "}",
      R"({"inner":[],"tags":"a","list":[{"n":1e3}]})",
      R"({"inner":{"on":"yes"}})",
      R"("sample")", "[1]", "7", "true",
      R"({"id":"\"\\\/\b\f\n\r\t\u0041\ud83d\ude00\ud83d\u0041\ude00\u0000"})",
      "{\"id\":\"a\xff" "b\xc3 \xed\xa0\x80\"}",
      R"({"i\u0064":"escaped key","x":{"deep":[[[{"id":"no"}]]],"s":"]}\"{["}})",
      R"({"extra":[1,2,{"a":[true,false,null,-1.5e3]}],"tags":["kept"]})",
      " \n{ \"id\" : \"spaced\" , \"tags\" : [ \"a\" , \"b\" ] } ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Both records start with the same non-default content, so a field that one route clears and
    // the other keeps makes the texts differ.
    Sample want{"old", 1, {"old"}, {2, false}, {{3, true}}};
    Sample got = want;
    Error want_err = UnmarshalFirst(text, &want);
    Error got_err = ReadFirst(text, &got);
    // Messages are compared on success too, and the records are compared even after an error, as
    // partial results must match as well.
    EXPECT_EQ(got_err.message(), want_err.message());
    std::string want_text, got_text;
    ASSERT_FALSE(Marshal(want, &want_text));
    ASSERT_FALSE(Marshal(got, &got_text));
    EXPECT_EQ(got_text, want_text);
  }
}

// The outer array adds one level to the 9999 inside it, so the text just meets the bound of 10000.
// The first element has the wrong type and the second is a record with the unknown member k; both
// must be stepped over without recursion to reach the third.
TEST(ReaderTest, SkipsDeepValuesWithoutDeepStack) {
  RunOnSmallStack([] {
    const std::string text = "[" + Nested(kMaxDepth - 1, false) + "," +
                             Nested(kMaxDepth - 1, true) + ",{\"n\":3}]";
    std::vector<Inner> list;
    Error err = ReadFirst(text, &list);
    EXPECT_EQ(err.message(), "cannot decode array into value of type inner");
    // The array that could not be decoded still counts as an element.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].n, 3);
  });
}

}  // namespace
}  // namespace platform::json
