#include "exporter/parked.h"

#include <string>
#include <vector>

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

std::string Line(const ParkedEvent& ev) { return platform::json::Marshal(ev) + "\n"; }

// Records the path of every flush.
class SyncLog final : public platform::test_support::FileSystemWrapper {
 public:
  using FileSystemWrapper::FileSystemWrapper;
  platform::Error Sync(int fd, std::string_view path) override {
    synced.emplace_back(path);
    return FileSystemWrapper::Sync(fd, path);
  }
  std::vector<std::string> synced;
};

// The first append makes the file, whose name is durable only once its
// directory is flushed too; later appends flush the file alone.
TEST(Parked, TheFirstAppendFlushesTheDirectory) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  SyncLog fs(FS());
  ParkedList list;
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, &fs));
  EXPECT_EQ(fs.synced, (std::vector<std::string>{path, dir.path()}));
  fs.synced.clear();
  ASSERT_FALSE(AppendParked(path, Parked("b"), &list, &fs));
  EXPECT_EQ(fs.synced, std::vector<std::string>{path});
}

// What a crash in the middle of an append leaves is one unreadable line,
// kept with its number, and the next append starts on a line of its own.
TEST(Parked, ALineCutShortIsKeptAndEndedBeforeTheNext) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  const std::string cut = "{\"delivery_id\":\"cam:b\",\"ti";
  WriteFile(path, ReadFile(path) + cut);
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  EXPECT_EQ(list.events.size(), 1u);
  ASSERT_EQ(list.unreadable.size(), 1u);
  EXPECT_EQ(list.unreadable[0].line, 2);
  EXPECT_EQ(list.unreadable[0].text, cut);
  ASSERT_FALSE(AppendParked(path, Parked("c"), &list, FS()));
  EXPECT_EQ(ReadFile(path), Line(Parked("a")) + cut + "\n" + Line(Parked("c")));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  ASSERT_EQ(list.events.size(), 2u);
  EXPECT_EQ(list.events[1].DeliveryID, "cam:c");
  EXPECT_EQ(list.unreadable.size(), 1u);
}

// An event already listed is not appended again, whether the list learnt
// of it by an append or by loading the file; its attempts may have grown.
TEST(Parked, AnIDIsListedOnce) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  ParkedEvent again = Parked("a");
  again.Attempts = 9;
  ASSERT_FALSE(AppendParked(path, again, &list, FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  ASSERT_FALSE(AppendParked(path, again, &list, FS()));
  EXPECT_EQ(ReadFile(path), Line(Parked("a")));
  EXPECT_EQ(list.events.size(), 1u);
  EXPECT_EQ(list.bytes, static_cast<std::int64_t>(Line(Parked("a")).size()));
  EXPECT_TRUE(list.Has("cam:a"));
  EXPECT_FALSE(list.Has("cam:b"));

  // The same ID at a later time is another event, which cannot be listed
  // beside the first: refused, so that the cycle stops at it.
  ParkedEvent later = Parked("a");
  later.TimeMS = 8;
  later.Body = "{\"later\":true}";
  platform::Error err = AppendParked(path, later, &list, FS());
  EXPECT_EQ(err.message(), "parked list holds cam:a already, for its event of 5 ms");
  EXPECT_EQ(ReadFile(path), Line(Parked("a")));
  EXPECT_EQ(list.events.size(), 1u);
}

// A list written before repeats were looked for: a crash between a park
// and the cursor's save parked one event three times.
TEST(Parked, RepeatsOfAnIDFoldIntoTheFirst) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedEvent later = Parked("a");
  later.Attempts = 6;
  WriteFile(path, Line(Parked("a")) + Line(Parked("b")) + Line(later) +
                      Line(Parked("c")) + Line(later));
  ParkedList list;
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  std::vector<std::string> ids;
  for (const ParkedEvent& ev : list.events) ids.push_back(ev.DeliveryID);
  EXPECT_EQ(ids, (std::vector<std::string>{"cam:a", "cam:b", "cam:c"}));
  EXPECT_EQ(list.events[0].Attempts, 3);
  EXPECT_EQ(list.folded, 2);
  EXPECT_TRUE(list.unreadable.empty());
  ASSERT_FALSE(RewriteParked(path, &list, FS()));
  EXPECT_EQ(ReadFile(path),
            Line(Parked("a")) + Line(Parked("b")) + Line(Parked("c")));
}

// The bounds are exact: the list may hold kMaxParkedEvents events and
// kMaxParkedBytes bytes, not one more.
TEST(Parked, TheListIsFullExactlyAtItsBounds) {
  const auto line = static_cast<std::int64_t>(Line(Parked("a")).size());
  struct Case {
    const char* name;
    std::int64_t events;
    std::int64_t bytes;
    bool full;
  };
  const Case cases[] = {
      {"one event short of the bound", kMaxParkedEvents - 1, 100, false},
      {"at the bound", kMaxParkedEvents, 100, true},
      {"ends exactly at the byte bound", 1, kMaxParkedBytes - line, false},
      {"one byte past it", 1, kMaxParkedBytes - line + 1, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    const std::string path = dir.Path("parked.jsonl");
    ParkedList list;
    list.events.resize(static_cast<std::size_t>(tc.events));
    list.bytes = tc.bytes;
    platform::Error err = AppendParked(path, Parked("a"), &list, FS());
    if (!tc.full) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(static_cast<std::int64_t>(list.events.size()), tc.events + 1);
      EXPECT_EQ(list.bytes, tc.bytes + line);
      continue;
    }
    EXPECT_EQ(err.message().rfind("parked list is full (", 0), 0u) << err.message();
    EXPECT_EQ(static_cast<std::int64_t>(list.events.size()), tc.events);
    EXPECT_EQ(list.bytes, tc.bytes);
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

// An append taken back leaves the file byte for byte as it was, a line
// cut short by a crash included; one that wrote nothing takes nothing back.
TEST(Parked, CuttingTakesBackTheAppendsSinceTheMark) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  const std::string before = Line(Parked("a")) + "{\"delivery_id\":\"cam:b\",\"ti";
  WriteFile(path, before);
  ParkedList list;
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  const ParkedMark mark = list.End();
  ASSERT_FALSE(AppendParked(path, Parked("c"), &list, FS()));
  ASSERT_FALSE(AppendParked(path, Parked("d"), &list, FS()));
  platform::test_support::FailingFileSystem fs;
  ASSERT_FALSE(CutParked(path, mark, &list, &fs));
  EXPECT_EQ(fs.syncs, 1);
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(list.events.size(), 1u);
  EXPECT_EQ(list.bytes, static_cast<std::int64_t>(before.size()));
  EXPECT_TRUE(list.endsMidLine);

  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  ASSERT_FALSE(CutParked(path, list.End(), &list, &fs));
  EXPECT_EQ(fs.syncs, 1);
  EXPECT_EQ(ReadFile(path), before);
}

// The first append made the file: taken back, the file is gone for good.
TEST(Parked, CuttingTheFirstAppendRemovesTheFile) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  const ParkedMark empty = list.End();
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  SyncLog fs(FS());
  ASSERT_FALSE(CutParked(path, empty, &list, &fs));
  EXPECT_TRUE(dir.Names().empty());
  EXPECT_EQ(fs.synced, std::vector<std::string>{dir.path()});
  EXPECT_TRUE(list.events.empty());
  EXPECT_EQ(list.bytes, 0);
}

TEST(Parked, AFailedCutKeepsTheListAsTheFileMayStillBe) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  ASSERT_FALSE(AppendParked(path, Parked("a"), &list, FS()));
  const ParkedMark mark = list.End();
  ASSERT_FALSE(AppendParked(path, Parked("b"), &list, FS()));
  for (const auto step : {platform::test_support::FsStep::kTruncate,
                          platform::test_support::FsStep::kSync}) {
    platform::test_support::FailingFileSystem fs(step);
    platform::Error err = CutParked(path, mark, &list, &fs);
    EXPECT_EQ(err.message(), "take back parked: inject " + path + ": input/output error");
    EXPECT_EQ(list.events.size(), 2u);
    EXPECT_TRUE(list.Has("cam:b"));
  }
}

// A rewrite keeps every line it cannot read, as it is, each ended; the
// list then numbers them as they stand in the new file.
TEST(Parked, ARewriteKeepsTheUnreadableLines) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  const std::string bad = "{\"delivery_id\":\"\",\"time_ms\":5}";
  const std::string cut = "{\"delivery_id\":\"cam:x\",\"ti";
  WriteFile(path, Line(Parked("a")) + "not json \xff\r\n" + Line(Parked("b")) +
                      "\n" + bad + "\n" + Line(Parked("c")) + cut);
  ParkedList list;
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  ASSERT_EQ(list.unreadable.size(), 3u);
  EXPECT_EQ(list.unreadable[0].line, 2);
  EXPECT_EQ(list.unreadable[0].text, "not json \xff\r");
  EXPECT_EQ(list.unreadable[1].line, 5);
  EXPECT_EQ(list.unreadable[2].line, 7);
  EXPECT_EQ(list.events.size(), 3u);

  list.events.erase(list.events.begin() + 1);
  ASSERT_FALSE(RewriteParked(path, &list, FS()));
  const std::string want = "not json \xff\r\n" + bad + "\n" + cut + "\n" +
                           Line(Parked("a")) + Line(Parked("c"));
  EXPECT_EQ(ReadFile(path), want);
  EXPECT_EQ(list.bytes, static_cast<std::int64_t>(want.size()));
  EXPECT_FALSE(list.endsMidLine);
  EXPECT_EQ(list.unreadable[2].line, 3);

  list.events.clear();
  ASSERT_FALSE(SaveParked(path, list, FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  EXPECT_TRUE(list.events.empty());
  ASSERT_EQ(list.unreadable.size(), 3u);
  EXPECT_EQ(list.unreadable[1].text, bad);
  EXPECT_EQ(list.unreadable[2].line, 3);
}

TEST(Parked, SavedListReplacesTheFile) {
  ScratchDir dir;
  const std::string path = dir.Path("parked.jsonl");
  ParkedList list;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_FALSE(AppendParked(path, Parked(id), &list, FS()));
  }
  ParkedList ac;
  ac.events = {Parked("a"), Parked("c")};
  ASSERT_FALSE(SaveParked(path, ac, FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  ASSERT_EQ(list.events.size(), 2u);
  EXPECT_EQ(list.events[1].DeliveryID, "cam:c");
  ASSERT_FALSE(SaveParked(path, ParkedList(), FS()));
  ASSERT_FALSE(LoadParked(path, &list, FS()));
  EXPECT_TRUE(list.events.empty());
  EXPECT_TRUE(list.unreadable.empty());
}

}  // namespace
}  // namespace exporter
