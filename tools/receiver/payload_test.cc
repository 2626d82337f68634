/*
 * Checks the strict body reader from both sides. One good body is read back member by member; then
 * variants of it, and a few bodies that are no object at all, must be refused. IsCompact is also
 * tested alone, on strings whose escapes decide where the string ends.
 */
#include "receiver/payload.h"

#include <gtest/gtest.h>

namespace tools::receiver {
namespace {

// Packs the edge cases into one valid body: escaped quotes, a negative time, the largest 64-bit
// integer and an escaped U+2028. The literals are raw, so the backslashes reach the parser.
constexpr char kGood[] =
    R"({"plugin_id":"com.velquor.tavesk","camera_id":"cam 1",)"
    R"("delivery_id":"cam 1:e\"1","event":{"id":"e\"1",)"
    R"("time_ms":-5,"channel":9223372036854775807,"event_type":"a\u2028b",)"
    R"("active":true}})";

TEST(ParsePayloadTest, ReadsTheBodyTheSenderWrites) {
  Payload p;
  ASSERT_FALSE(ParsePayload(kGood, &p));
  EXPECT_EQ(p.plugin_id, "com.velquor.tavesk");
  EXPECT_EQ(p.camera_id, "cam 1");
  EXPECT_EQ(p.delivery_id, "cam 1:e\"1");
  EXPECT_EQ(p.event_id, "e\"1");
  EXPECT_EQ(p.time_ms, -5);
  EXPECT_EQ(p.channel, 9223372036854775807);
  EXPECT_EQ(p.event_type,
            "a\xE2\x80\xA8"
            "b");
  EXPECT_TRUE(p.active);
}

TEST(ParsePayloadTest, RefusesWhatTheSenderMustNotWrite) {
  const std::string good = kGood;
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    // Changes the first match only. The text must occur in the good body, or find gives npos and
    // replace throws std::out_of_range.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  const std::string bad[] = {
      "",
      "null",
      "[]",
      good + "\n",                                   // a line feed at the end
      replace(",\"camera_id\"", ", \"camera_id\""),  // white space
      replace("\"plugin_id\":\"com.velquor.tavesk\",", ""),  // missing
      replace("\"active\":true", "\"active\":true,\"extra\":1"),
      replace("{\"plugin_id\"", "{\"x\":1,\"plugin_id\""),
      replace("\"camera_id\":\"cam 1\",\"delivery_id\":\"cam 1:e\\\"1\"",
              "\"delivery_id\":\"cam 1:e\\\"1\",\"camera_id\":\"cam 1\""),
      replace("\"time_ms\":-5", "\"time_ms\":-5.0"),
      replace("\"time_ms\":-5", "\"time_ms\":1e3"),
      replace("\"time_ms\":-5", "\"time_ms\":\"-5\""),
      replace("9223372036854775807", "9223372036854775808"),
      replace("\"active\":true", "\"active\":1"),
      replace("\"id\":\"e\\\"1\"", "\"id\":7"),
      replace("\"id\":\"e\\\"1\"", "\"ID\":\"e\\\"1\""),  // case matters
      good.substr(0, good.find("\"event\":")) + "\"event\":null}",
  };
  for (const std::string& body : bad) {
    Payload p;
    EXPECT_TRUE(ParsePayload(body, &p)) << body;
  }
}

TEST(IsCompactTest, LooksOnlyOutsideStrings) {
  EXPECT_TRUE(IsCompact(R"({"a":"x y\" z","b":[1,2]})"));
  EXPECT_TRUE(IsCompact(R"(["\\"])"));
  // The string holds one escaped backslash, so the next quote closes it and the space after the
  // comma is outside.
  EXPECT_FALSE(IsCompact(R"(["\\", 1])"));
  EXPECT_FALSE(IsCompact("{\"a\":1}\n"));
}

}  // namespace
}  // namespace tools::receiver
