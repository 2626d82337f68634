/*
 * Pins down the cursor's rules, the delivery ID, the webhook body's exact text, how event pages
 * are read, and the cursor file's contents. The cursor and record tests work on values in memory;
 * the CursorFile tests go through a real file in a scratch directory. Expected JSON is compared
 * byte for byte, so a change of key order or spacing in the writers fails here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "exporter/events.h"
#include "exporter/page_reader.h"
#include "platform/testing/scratch_dir.h"

namespace exporter {
namespace {

// Only the ID and the time matter to a cursor, so the other fields keep their defaults.
Event Ev(std::string id, std::int64_t t) {
  Event ev;
  ev.ID = std::move(id);
  ev.TimeMS = t;
  return ev;
}

TEST(Cursor, AfterIDIsTheLastSeenID) {
  EXPECT_EQ(Cursor{}.afterID(), "");
  EXPECT_EQ((Cursor{7, {"x", "y"}}.afterID()), "y");
}

TEST(Cursor, AlreadyDelivered) {
  const Cursor c{1000, {"a"}};
  struct Case {
    Event ev;
    bool want;
  };
  const Case cases[] = {
      {Ev("a", 999), true},    // older than the position
      {Ev("z", 999), true},    // older, whatever its ID
      {Ev("a", 1000), true},   // seen at the position
      {Ev("b", 1000), false},  // not seen at the position
      {Ev("A", 1000), false},  // IDs compare case-sensitively
      {Ev("a", 1001), false},  // later, whatever the list holds
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(c.alreadyDelivered(tc.ev), tc.want)
        << tc.ev.ID << "@" << tc.ev.TimeMS;
  }
}

// A delivery moves the cursor, at the same millisecond as surely as later,
// and the service saves a cursor that is not Equal to the one it had: only
// the same position with the same IDs in the same order is unmoved.
TEST(Cursor, AfterDeliveryAppendsAtTheSameTimeAndRestartsLater) {
  const Cursor c{1000, {"a"}};
  struct Case {
    Event ev;
    Cursor want;
  };
  // The second row delivers "a" again at 1000: the ID is appended without a duplicate check,
  // giving {"a", "a"}. The third row moves to 2000, where the IDs of the earlier millisecond are
  // no longer needed and the list restarts.
  const Case cases[] = {
      {Ev("b", 1000), Cursor{1000, {"a", "b"}}},
      {Ev("a", 1000), Cursor{1000, {"a", "a"}}},
      {Ev("c", 2000), Cursor{2000, {"c"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.ev.ID + "@" + std::to_string(tc.ev.TimeMS));
    // afterDelivery consumes the cursor it is called on, so each row works on a copy; the check
    // after the loop confirms that `c` itself stayed as it was.
    const Cursor next = Cursor(c).afterDelivery(tc.ev);
    EXPECT_EQ(next.FromMS, tc.want.FromMS);
    EXPECT_EQ(next.SeenIDs, tc.want.SeenIDs);
    EXPECT_TRUE(next.Equal(tc.want));
    EXPECT_FALSE(next.Equal(c));
  }
  EXPECT_TRUE(c.Equal(Cursor{1000, {"a"}}));
  EXPECT_FALSE((Cursor{5, {"a", "b"}}).Equal(Cursor{5, {"b", "a"}}));
}

TEST(Records, DeliveryIDKeepsBothPartsAsTheyAre) {
  EXPECT_EQ(deliveryID("cam-1", "42"), "cam-1:42");
  EXPECT_EQ(deliveryID("cam-1", ""), "cam-1:");
  // Spaces and a colon inside a part pass through untrimmed and unescaped.
  EXPECT_EQ(deliveryID(" cam 1 ", "a:b"), " cam 1 :a:b");
}

TEST(Records, WebhookBodyCarriesEveryKeyInOrder) {
  // A default event shows that empty and zero fields are still written rather than left out.
  WebhookPayload p{std::string(kPluginID), "cam-1", "cam-1:", Event{}};
  std::string body;
  body = platform::json::Marshal(p);
  EXPECT_EQ(body,
            R"({"plugin_id":"com.velquor.tavesk","camera_id":"cam-1",)"
            R"("delivery_id":"cam-1:","event":{"id":"","time_ms":0,)"
            R"("channel":0,"event_type":"","active":false}})");
}

// Reads an events answer's body as the events query does.
platform::Error ReadPage(std::string_view body, std::vector<Event>* events) {
  PageReader reader;
  reader.Feed(body);
  EventPage page;
  if (platform::Error err =
          reader.Finish(platform::Context::Background(), &page)) {
    return err;
  }
  Event ev;
  // One Event is reused for the whole walk and copied into the list at each step.
  for (EventPage::Walk walk(page); walk.Next(&ev);) events->push_back(ev);
  return platform::Error();
}

TEST(Records, EventReadingRules) {
  std::vector<Event> events;
  // One body covers the lenient rules: keys match whatever their case, unknown keys are skipped,
  // null fields read as empty or zero, a null element still counts as an event, and text after the
  // closing bracket is ignored.
  ASSERT_FALSE(ReadPage(
      R"([{"ID":"a","Time_MS":5,"channel":-2,"event_type":"motion","active":true,"extra":{}},)"
      R"({"time_ms":null,"id":null},null] trailing)",
      &events));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ID, "a");
  EXPECT_EQ(events[0].TimeMS, 5);
  EXPECT_EQ(events[0].Channel, -2);
  EXPECT_EQ(events[0].EventType, "motion");
  EXPECT_TRUE(events[0].Active);
  // The event before had ID "a" and time 5, so these also show that nothing carries over from one
  // element to the next.
  EXPECT_EQ(events[1].ID, "");
  EXPECT_EQ(events[1].TimeMS, 0);

  // Values are not converted between types: a fraction for an integer, a string for a number, a
  // number for a string or for a boolean, and an object in place of the array each fail the page.
  for (const char* bad : {R"([{"channel":1.5}])", R"([{"time_ms":"5"}])",
                          R"([{"id":5}])", R"([{"active":1}])", R"({})"}) {
    std::vector<Event> out;
    EXPECT_TRUE(ReadPage(bad, &out)) << bad;
  }
}

class CursorFile : public ::testing::Test {
 protected:
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // test loads it.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  std::string Read() { return platform::test_support::ReadFile(path_); }

  platform::test_support::ScratchDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  const std::string path_ = dir_.Path("cursor.json");
};

TEST_F(CursorFile, LoadCases) {
  struct Case {
    const char* content;  // nullptr: no file
    Cursor want;
    const char* err;
  };
  // A missing file is no error but an empty one is. Duplicate and empty IDs are kept in order, and
  // text after the object fails, unlike in an events page.
  const Case cases[] = {
      {nullptr, Cursor{}, ""},
      {"{}", Cursor{}, ""},
      {R"({"from_ms":5,"seen_ids":null})", Cursor{5, {}}, ""},
      {R"({"from_ms":5,"seen_ids":["b","a","b",""]})", Cursor{5, {"b", "a", "b", ""}}, ""},
      {R"({"from_ms":0,"seen_ids":["x"]})", Cursor{0, {"x"}}, ""},
      {R"({"from_ms":-1})", Cursor{}, "decode cursor: from_ms must be non-negative"},
      {"", Cursor{}, "decode cursor: unexpected end of JSON input"},
      {R"({"from_ms":"5"})", Cursor{}, "decode cursor: "},
      {R"({"from_ms":5} x)", Cursor{}, "decode cursor: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.content ? tc.content : "(no file)");
    // Clears the file of the row before, which the nullptr row relies on.
    std::remove(path_.c_str());
    if (tc.content) Write(tc.content);
    // Starts from junk, so a load that failed without resetting its output would be noticed.
    Cursor c{99, {"junk"}};
    platform::Error err = LoadCursor(path_, &c, platform::FileSystem::Default());
    if (*tc.err) {
      ASSERT_TRUE(err);
      // Compares only the start of the message, since some rows give just the "decode cursor: "
      // prefix.
      EXPECT_EQ(err.message().rfind(tc.err, 0), 0u) << err.message();
    } else {
      ASSERT_FALSE(err) << err.message();
    }
    EXPECT_TRUE(c.Equal(tc.want));
  }
}

TEST_F(CursorFile, SaveWritesTheDocumentedFormAndLoadsBack) {
  ASSERT_FALSE(SaveCursor(path_, Cursor{500, {"41", "42"}}, platform::FileSystem::Default()));
  EXPECT_EQ(Read(), "{\"from_ms\":500,\"seen_ids\":[\"41\",\"42\"]}\n");

  const Cursor bare{500, {}};
  ASSERT_FALSE(SaveCursor(path_, bare, platform::FileSystem::Default()));
  // The shorter text replaces the longer one completely, with nothing left of the first save.
  EXPECT_EQ(Read(), "{\"from_ms\":500}\n");
  Cursor back;
  ASSERT_FALSE(LoadCursor(path_, &back, platform::FileSystem::Default()));
  EXPECT_TRUE(back.Equal(bare));
}

}  // namespace
}  // namespace exporter
