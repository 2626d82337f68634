#include "exporter/parked.h"

#include <string>

#include "gtest/gtest.h"
#include "platform/testing/fs_wrapper.h"
#include "platform/testing/scratch_dir.h"

namespace exporter {
namespace {

using platform::test_support::ReadFile;
using platform::test_support::ScratchDir;
using platform::test_support::WriteFile;

ParkedEvent Parked(std::string id) {
  return ParkedEvent{.DeliveryID = "cam:" + id,
                     .TimeMS = 5,
                     .FirstFailureMS = 6,
                     .LastFailureMS = 7,
                     .Attempts = 3,
                     .LastError = "post webhook: HTTP 400",
                     .Body = "{\"delivery_id\":\"cam:" + id + "\",\"x\":\"\\u2028\"}"};
}

platform::FileSystem* FS() { return platform::FileSystem::Default(); }

TEST(Parked, AppendedLinesLoadBackOldestFirst) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  EXPECT_TRUE(list.events.empty());
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  ASSERT_FALSE(AppendParked(path, Parked("b"), &list, FS()));
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "{\"delivery_id\":\"cam:a\",\"time_ms\":5,\"first_failure_ms\":6,"
            "\"last_failure_ms\":7,\"attempts\":3,\"last_error\":\"post webhook: "
            "HTTP 400\",\"body\":\"{\\\"delivery_id\\\":\\\"cam:a\\\",\\\"x\\\":"
            "\\\"\\\\u2028\\\"}\"}");

  ParkedList again;
  ASSERT_FALSE(LoadParked(path, &again, FS()));
  ASSERT_EQ(again.events.size(), 2u);
  EXPECT_EQ(again.events[0].DeliveryID, "cam:a");
  EXPECT_EQ(again.events[1].Body, Parked("b").Body);
  EXPECT_EQ(again.bytes, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(list.bytes, again.bytes);
}

// What a crash in the middle of an append leaves is one unreadable line,
// and the next append starts on a line of its own.
TEST(Parked, ALineCutShortIsSkippedAndEndedBeforeTheNext) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  WriteFile(path, ReadFile(path) + "{\"delivery_id\":\"cam:b\",\"ti");
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  EXPECT_EQ(list.events.size(), 1u);
  EXPECT_EQ(list.unreadable.size(), 1u);
  ASSERT_FALSE(AppendParked(path, Parked("c"), &list, FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  ASSERT_EQ(list.events.size(), 2u);
  EXPECT_EQ(list.events[1].DeliveryID, "cam:c");
  EXPECT_EQ(list.unreadable.size(), 1u);
}

TEST(Parked, AFullListRefusesAndWritesNothing) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  struct Case {
    std::size_t events;
    std::int64_t bytes;
  };
  const Case cases[] = {{static_cast<std::size_t>(kMaxParkedEvents), 100},
                        {1, kMaxParkedBytes - 10}};
  for (const Case& tc : cases) {
    ParkedList list;
    list.events.resize(tc.events);
    list.bytes = tc.bytes;
    platform::Error err = AppendParked(path, Parked("a"), &list, FS());
    EXPECT_EQ(err.message().rfind("parked list is full (", 0), 0u) << err.message();
    EXPECT_EQ(list.events.size(), tc.events);
    EXPECT_TRUE(dir.Names().empty());
  }
}

// The line is on stable storage before the append returns, and a failed
// flush is an error: the caller must not move the cursor past the event.
TEST(Parked, AFailedFlushFailsTheAppend) {
  ScratchDir dir;
  class FailSync final : public platform::test_support::FileSystemWrapper {
   public:
    using FileSystemWrapper::FileSystemWrapper;
    platform::Error Sync(int, std::string_view path) override {
      ++syncs;
      return platform::Error::Msg("sync " + std::string(path) + ": I/O error");
    }
    int syncs = 0;
  } fs(FS());
  ParkedList list;
  platform::Error err = AppendParked(dir.Path("parked.jsonl"), Parked("a"), &list, &fs);
  EXPECT_EQ(err.message(), "append parked: sync " + dir.Path("parked.jsonl") + ": I/O error");
  EXPECT_EQ(fs.syncs, 1);
  EXPECT_TRUE(list.events.empty());
}

TEST(Parked, SavedListReplacesTheFile) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_FALSE(AppendParked(path, Parked(id), &list, FS()));
  }
  ASSERT_FALSE(SaveParked(path, {Parked("a"), Parked("c")}, FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  ASSERT_EQ(list.events.size(), 2u);
  EXPECT_EQ(list.events[1].DeliveryID, "cam:c");
  ASSERT_FALSE(SaveParked(path, {}, FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  EXPECT_TRUE(list.events.empty());
  EXPECT_TRUE(list.unreadable.empty());
}

}  // namespace
}  // namespace exporter
