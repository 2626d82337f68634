/*
 * Exercises the binding of JSON text into C++ records, with two small records, one nested in the
 * other, that supply their own ReadJSON and WriteJSON. Text reaches the decoder by two paths:
 * Unmarshal, which accepts exactly one value, and the local ReadFirst, which scans off the first
 * value and ignores what follows. Results are compared field by field or by writing the record
 * back with Marshal and comparing the text. Many tests start from records already filled in,
 * because a null or a mismatch is meant to leave old contents in place and a default-built record
 * could not show that.
 */
#include "platform/json_decode.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/json_writer.h"
#include "platform/testing/json_text.h"
#include "platform/testing/small_stack.h"

namespace platform::json {
namespace {

using test_support::NestedJSON;
using test_support::RunOnSmallStack;

// A small record as the modules above write and read theirs.
struct Inner {
  // The defaults show up in results: a list element is built fresh before it is bound, so
  // {"on":true} inside a list yields n = 0.
  std::int64_t n = 0;
  bool on = false;
};

// Between them the fields reach every Bind overload: string, integer, list of scalars, nested
// record and list of records, with bool inside Inner. The tests initialize it by position, so
// reordering the fields breaks them.
struct Sample {
  std::string id;
  std::int64_t time_ms = 0;
  std::vector<std::string> tags;
  Inner inner;
  std::vector<Inner> list;
};

// Both members are written even when they hold defaults, which lets the expected texts below show
// fields that were never bound.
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
  WriteJSON(w, s.tags);
  w.Key("inner");
  WriteJSON(w, s.inner);
  w.Key("list");
  WriteJSON(w, s.list);
  w.EndObject();
}

// Declared ahead of the Sample overload because building a Field for an Inner or a list of them
// needs this function. The name "inner" appears in a path only when this record is the outermost
// one; otherwise it serves as the wanted type, as in "into sample.inner of type inner".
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

TEST(RecordTest, WritesEveryFieldInOrderAndReadsItBack) {
  Sample s;
  std::string out;
  out = Marshal(s);
  EXPECT_EQ(out,
            "{\"id\":\"\",\"time_ms\":0,\"tags\":[],"
            "\"inner\":{\"n\":0,\"on\":false},\"list\":[]}");

  // Each top-level field now differs from its default, so one lost in writing or reading changes
  // the second text.
  s = {"e\n1", -5, {"a", "b"}, {7, true}, {{1, false}, {2, true}}};
  out = Marshal(s);
  EXPECT_EQ(out,
            "{\"id\":\"e\\n1\",\"time_ms\":-5,\"tags\":[\"a\",\"b\"],"
            "\"inner\":{\"n\":7,\"on\":true},"
            "\"list\":[{\"n\":1,\"on\":false},{\"n\":2,\"on\":true}]}");
  Sample back;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means that decoding succeeded.
  ASSERT_FALSE(Unmarshal(out, &back));
  std::string again;
  again = Marshal(back);
  EXPECT_EQ(again, out);
}

// Decodes the first value of `text` the way a stream reader does: scanned,
// then bound from a Reader over the scanned bytes.
template <class T>
Error ReadFirst(std::string_view text, T* out) {
  // Feed reports how many bytes it took, and the Reader sees only those. Returning on a scan error
  // before the Decoder exists keeps *out untouched when the syntax is bad.
  Scanner sc;
  const std::size_t taken = sc.Feed(text);
  // Marks the end of input. A bare number such as 7 has no closing character of its own to show
  // that it is complete.
  sc.Finish();
  if (sc.error()) return sc.error();
  Reader r(text.substr(0, taken));
  Decoder d;
  d.Bind(r, out);
  return d.error();
}

TEST(DecoderTest, IntegersMustBePlainAndInRange) {
  const std::pair<std::string, std::int64_t> ok[] = {
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"-0", 0},
      {"42", 42},
  };
  for (const auto& [in, want] : ok) {
    // 7 is none of the wanted results, so a Bind that stored nothing would be noticed.
    std::int64_t n = 7;
    ASSERT_FALSE(Unmarshal(in, &n)) << in;
    EXPECT_EQ(n, want) << in;
  }
  // The first two are plain integers one step outside the range, so parsing them yields no value.
  // 1.0, 1e2 and 1E2 are whole numbers but are refused for the '.', 'e' or 'E' in their text. The
  // rest fail on their JSON type, and their errors name only that type.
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
    // Outside a record the path is empty, so the text falls back to "value".
    EXPECT_EQ(err.message(),
              "cannot decode " + what + " into value of type int64");
    EXPECT_EQ(n, 7) << in;
  }
  std::int64_t n = 7;
  // The error shows at most 40 characters of a literal: 100 nines become 40 nines and "...".
  Error err = Unmarshal(std::string(100, '9'), &n);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode number " + std::string(40, '9') +
                               "... into value of type int64");
}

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

  // Here null stops in Object(), which skips it before looking at any field, whereas above each
  // member's own Bind met the null. A null for the whole record takes the same route.
  ASSERT_FALSE(Unmarshal("{\"inner\":null}", &s));
  EXPECT_EQ(s.inner.n, 9);
  ASSERT_FALSE(Unmarshal("null", &s));
  EXPECT_EQ(s.id, "keep");

  std::vector<std::string> list = {"x"};
  ASSERT_FALSE(Unmarshal(" null ", &list));
  EXPECT_TRUE(list.empty());
  std::vector<Inner> records = {{1, true}};
  ASSERT_FALSE(ReadFirst("null,", &records));
  EXPECT_TRUE(records.empty());
}

TEST(DecoderTest, MatchesMemberNamesExactlyThenWithoutCase) {
  struct Pair {
    std::string lower, upper;
  };
  // Calls Object() directly, so Pair needs no ReadJSON. The syntax is checked first because this
  // path goes round Unmarshal, which would otherwise do it.
  auto read = [](std::string_view text) {
    Pair p;
    EXPECT_FALSE(CheckDocument(text));
    Reader r(text);
    Decoder d;
    d.Object(r, "pair", {{"id", &p.lower}, {"ID", &p.upper}});
    EXPECT_FALSE(d.error());
    return p.lower + "|" + p.upper;
  };
  // The exact pass covers all fields before the caseless one begins. "ID" therefore reaches the
  // second field although "id" stands earlier and would also match it without case.
  EXPECT_EQ(read(R"({"ID":"u","id":"l"})"), "l|u");
  EXPECT_EQ(read(R"({"Id":"x"})"), "x|");  // first field that folds equal
  // "ids" agrees with "id" for two characters but has one left over, so it is no match. It and
  // "extra" are skipped without a type error, although their values are numbers and the fields are
  // strings.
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
  // These names are longer in bytes than the one-letter keys they match, since the comparison
  // advances through each side separately.
  Reader folded("{\"\u017F\":\"long s\",\"\u212A\":\"kelvin\"}");
  Decoder d;
  d.Object(folded, "keys", {{"s", &keys.s}, {"k", &keys.k}});
  EXPECT_EQ(keys.s, "long s");
  EXPECT_EQ(keys.k, "kelvin");
  // U+0455 looks like s, but its bytes compare as values above the ASCII range. Two Kelvin signs
  // fold to "kk", which is longer than the key "k".
  Reader unfolded("{\"\u0455\":\"cyrillic\",\"\u212A\u212A\":\"two\"}");
  // Clears the earlier matches; otherwise the two empty-string checks could not pass.
  keys = {};
  // The same Decoder can be used again because Object() leaves the path empty when it returns. A
  // recorded error is never cleared, so the single check at the end covers both calls.
  d.Object(unfolded, "keys", {{"s", &keys.s}, {"k", &keys.k}});
  EXPECT_EQ(keys.s, "");
  EXPECT_EQ(keys.k, "");
  EXPECT_FALSE(d.error());
}

TEST(DecoderTest, LaterMemberWins) {
  Sample s;
  // "ID" has no exact field and folds to id, overwriting "first". The second "tags" empties the
  // list before filling it, so "a" does not survive.
  ASSERT_FALSE(Unmarshal(
      R"({"id":"first","ID":"second","tags":["a"],"tags":["b","c"]})", &s));
  EXPECT_EQ(s.id, "second");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"b", "c"}));
}

TEST(DecoderTest, WrongTypeIsReportedAfterDecodingTheRest) {
  Sample s{"old", 1, {"old"}, {2, false}, {}};
  // Five values have the wrong type: 5, "7", 3, 1.5 and "x". Only the first is kept as the error,
  // yet each is consumed, so the members after it still bind.
  Error err = Unmarshal(
      R"({"id":5,"time_ms":"7","tags":["new",3],"inner":{"n":1.5,"on":true},)"
      R"("list":[{"n":8},"x",{"n":9}]})",
      &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode number 5 into sample.id of type string");
  EXPECT_EQ(s.id, "old");
  EXPECT_EQ(s.time_ms, 1);
  // An element is added before its value is bound, so the rejected 3 leaves an empty string in its
  // place. The rejected "x" likewise leaves a default Inner in the list below.
  EXPECT_EQ(s.tags, (std::vector<std::string>{"new", ""}));
  EXPECT_EQ(s.inner.n, 2);
  EXPECT_TRUE(s.inner.on);
  ASSERT_EQ(s.list.size(), 3u);
  EXPECT_EQ(s.list[0].n, 8);
  EXPECT_EQ(s.list[1].n, 0);
  EXPECT_EQ(s.list[2].n, 9);
}

TEST(DecoderTest, ErrorTextsNameTheFieldPath) {
  // Paths are made of keys alone, with no list index: a bad n in any element of list reads
  // sample.list.n.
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
  // With a list at the top no record encloses the elements, so each element's own type name starts
  // the path, giving inner.n.
  std::vector<Inner> list;
  Error err = Unmarshal(R"([{"n":1},{"n":"2"}])", &list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode string into inner.n of type int64");
  err = Unmarshal(R"({"n":1})", &list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "cannot decode object into value of type array");
}

TEST(DecoderTest, SyntaxIsCheckedBeforeAnythingIsStored) {
  Sample s{"keep", 5, {}, {}, {}};
  // The x after the closing brace makes the document invalid for Unmarshal, which stops before
  // binding. ReadFirst accepts the same text and stores the record.
  Error err = Unmarshal(R"({"id":"new","time_ms":6} x)", &s);
  ASSERT_TRUE(err);
  EXPECT_EQ(s.id, "keep");
  EXPECT_EQ(s.time_ms, 5);
  ASSERT_FALSE(ReadFirst(R"({"id":"new","time_ms":6} x)", &s));
  EXPECT_EQ(s.id, "new");
  EXPECT_EQ(s.time_ms, 6);
}

TEST(ReaderTest, BindsWhatAStreamsFirstValueHolds) {
  // Each case starts from this record, written back here as it is; a value
  // that binds nothing, or fails before binding anything, leaves it so.
  const Sample start{"old", 1, {"old"}, {2, false}, {{3, true}}};
  // Must match Marshal's output for start byte for byte, including member order and the lack of
  // spaces.
  const std::string kUnchanged =
      R"({"id":"old","time_ms":1,"tags":["old"],"inner":{"n":2,"on":false},)"
      R"("list":[{"n":3,"on":true}]})";
  struct Case {
    std::string in;
    // Empty when decoding is expected to succeed.
    std::string error;
    std::string bound;  // the record afterwards, written back
  };
  const Case cases[] = {
      {R"({"id":"a","time_ms":-5,"tags":["x","y"],"inner":{"n":7,"on":true},)"
       R"("list":[{"n":1},null,{"on":true}]} trailing)",
       "",
       R"({"id":"a","time_ms":-5,"tags":["x","y"],"inner":{"n":7,"on":true},)"
       R"("list":[{"n":1,"on":false},{"n":0,"on":false},{"n":0,"on":true}]})"},
      {R"({"id":null,"time_ms":null,"tags":null,"inner":{"n":null,)"
       R"("on":null},"list":null})",
       "",
       R"({"id":"old","time_ms":1,"tags":[],"inner":{"n":2,"on":false},)"
       R"("list":[]})"},
      {R"({"inner":null})",
       "",
       kUnchanged},
      {R"(null)",
       "",
       kUnchanged},
      {R"({"ID":"u","Id":"v","Time_MS":3,"TAGS":["t"],"Inner":{"N":4,)"
       R"("ON":true}})",
       "",
       R"({"id":"v","time_ms":3,"tags":["t"],"inner":{"n":4,"on":true},)"
       R"("list":[{"n":3,"on":true}]})"},
      {"{\"\u017F\":1,\"\u212A\":2,\"\u0131d\":\"dotless\",\"\u017Fid\":0}",
       "",
       kUnchanged},
      {R"({"id":"first","ID":"second","tags":["a"],"tags":["b","c"]})",
       "",
       R"({"id":"second","time_ms":1,"tags":["b","c"],"inner":{"n":2,)"
       R"("on":false},"list":[{"n":3,"on":true}]})"},
      {R"({"id":5,"time_ms":"7","tags":["new",3],"inner":{"n":1.5,)"
       R"("on":true},"list":[{"n":8},"x",{"n":9}]})",
       "cannot decode number 5 into sample.id of type string",
       R"({"id":"old","time_ms":1,"tags":["new",""],"inner":{"n":2,)"
       R"("on":true},"list":[{"n":8,"on":false},{"n":0,"on":false},{"n":9,)"
       R"("on":false}]})"},
      {R"({"time_ms":9223372036854775807,"inner":{"n":-9223372036854775808}})",
       "",
       R"({"id":"old","time_ms":9223372036854775807,"tags":["old"],)"
       R"("inner":{"n":-9223372036854775808,"on":false},"list":[{"n":3,)"
       R"("on":true}]})"},
      {R"({"time_ms":9223372036854775808})",
       "cannot decode number 9223372036854775808 into sample.time_ms of type "
       "int64",
       kUnchanged},
      {R"({"time_ms":-0,"inner":{"n":1e2}})",
       "cannot decode number 1e2 into sample.inner.n of type int64",
       R"({"id":"old","time_ms":0,"tags":["old"],"inner":{"n":2,"on":false},)"
       R"("list":[{"n":3,"on":true}]})"},
      {R"({"time_ms":)" + std::string(100, '9') + "}",
       "cannot decode number " + std::string(40, '9') +
           "... into sample.time_ms of type int64",
       kUnchanged},
      {R"({"inner":[],"tags":"a","list":[{"n":1e3}]})",
       "cannot decode array into sample.inner of type inner",
       R"({"id":"old","time_ms":1,"tags":["old"],"inner":{"n":2,"on":false},)"
       R"("list":[{"n":0,"on":false}]})"},
      {R"({"inner":{"on":"yes"}})",
       "cannot decode string into sample.inner.on of type bool",
       kUnchanged},
      {R"("sample")",
       "cannot decode string into value of type sample",
       kUnchanged},
      {R"([1])",
       "cannot decode array into value of type sample",
       kUnchanged},
      {R"(7)",
       "cannot decode number 7 into value of type sample",
       kUnchanged},
      {R"(true)",
       "cannot decode bool into value of type sample",
       kUnchanged},
      {R"({"id":"\"\\\/\b\f\n\r\t\u0041\ud83d\ude00\ud83d\u0041\ude00\u0000"})",
       "",
       R"({"id":"\"\\/\b\f\n\r\t)" "A\U0001F600\uFFFDA\uFFFD"
       R"(\u0000","time_ms":1,"tags":["old"],"inner":{"n":2,"on":false},)"
       R"("list":[{"n":3,"on":true}]})"},
      {"{\"id\":\"a\xff" "b\xc3 \xed\xa0\x80\"}",
       "",
       "{\"id\":\"a\uFFFDb\uFFFD \uFFFD\uFFFD\uFFFD\","
       R"("time_ms":1,"tags":["old"],"inner":{"n":2,"on":false},)"
       R"("list":[{"n":3,"on":true}]})"},
      {R"({"i\u0064":"escaped key","x":{"deep":[[[{"id":"no"}]]],)"
       R"("s":"]}\"{["}})",
       "",
       R"({"id":"escaped key","time_ms":1,"tags":["old"],"inner":{"n":2,)"
       R"("on":false},"list":[{"n":3,"on":true}]})"},
      {R"({"extra":[1,2,{"a":[true,false,null,-1.5e3]}],"tags":["kept"]})",
       "",
       R"({"id":"old","time_ms":1,"tags":["kept"],"inner":{"n":2,)"
       R"("on":false},"list":[{"n":3,"on":true}]})"},
      {" \n{ \"id\" : \"spaced\" , \"tags\" : [ \"a\" , \"b\" ] } ",
       "",
       R"({"id":"spaced","time_ms":1,"tags":["a","b"],"inner":{"n":2,)"
       R"("on":false},"list":[{"n":3,"on":true}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh copy for each case, so nothing bound by one case carries over to the next.
    Sample s = start;
    EXPECT_EQ(ReadFirst(c.in, &s).message(), c.error);
    std::string out;
    out = Marshal(s);
    EXPECT_EQ(out, c.bound);
  }
}

TEST(ReaderTest, SkipsDeepValuesWithoutDeepStack) {
  RunOnSmallStack([] {
    // The enclosing array uses one level itself, hence kMaxDepth - 1 for the values inside it.
    const std::string text = "[" + NestedJSON(kMaxDepth - 1, false) + "," +
                             NestedJSON(kMaxDepth - 1, true) + ",{\"n\":3}]";
    std::vector<Inner> list;
    Error err = ReadFirst(text, &list);
    EXPECT_EQ(err.message(), "cannot decode array into value of type inner");
    // Rejected elements keep their slots, so the record is the third. Finding 3 in it shows that
    // both deep values were consumed exactly to their ends.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[2].n, 3);
  });
}

}  // namespace
}  // namespace platform::json
