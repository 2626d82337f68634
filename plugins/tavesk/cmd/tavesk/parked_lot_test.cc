#include "parked_lot.h"

#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fs_wrapper.h"
#include "testing_fakes.h"

namespace tavesk {
namespace {

using platform::test_support::FailingFileSystem;
using platform::test_support::FsStep;

exporter::ParkedEvent Parked(const std::string& id) {
  return exporter::ParkedEvent{.DeliveryID = "cam:" + id,
                               .TimeMS = 5,
                               .FirstFailureMS = 6,
                               .LastFailureMS = 7,
                               .Attempts = 3,
                               .LastError = "post webhook: HTTP 400",
                               .Body = "{\"id\":\"" + id + "\"}"};
}

std::string Line(const exporter::ParkedEvent& ev) {
  return platform::json::Marshal(ev) + "\n";
}

// A line damaged by hand, and what a crash left of an append.
const std::string kBad = "{\"delivery_id\":\"cam:x\",\"time_ms\":\"five\"}";
const std::string kCut = "{\"delivery_id\":\"cam:y\",\"ti";

class ParkedFileTest : public ::testing::Test {
 protected:
  ParkedFileTest() : log_(logs_.write_fd(), platform::Clock::Default()) {}

  // The parked file at `path_` holding `text`, loaded through `fs`.
  ParkedFile& Loaded(const std::string& text, platform::FileSystem* fs) {
    test_support::WriteFile(path_, text);
    file_.emplace(path_, log_, figures_, fs);
    EXPECT_FALSE(file_->Load());
    return *file_;
  }
  std::string Text() const { return test_support::ReadFile(path_); }
  std::vector<std::string> IDs() const {
    std::vector<std::string> ids;
    for (const exporter::ParkedEvent& ev : file_->List().events) {
      ids.push_back(ev.DeliveryID);
    }
    return ids;
  }

  test_support::ScratchDir dir_;
  const std::string path_ = dir_.Path("parked.jsonl");
  platform::test_support::FakeClock clock_;
  metrics::Metrics figures_{&clock_};
  test_support::PipeCapture logs_;
  platform::Logger log_;
  std::optional<ParkedFile> file_;
};

// What the poll cycle parks before it knows whether the event stays: taken
// back, the file is as it was to the byte (a line cut short included),
// and nothing is logged or counted.
TEST_F(ParkedFileTest, AParkTakenBackLeavesTheFileAsItWas) {
  const std::string before = Line(Parked("a")) + kCut;
  ParkedFile& file = Loaded(before, platform::FileSystem::Default());
  ASSERT_FALSE(file.Park(Parked("b")));
  EXPECT_EQ(Text(), before + "\n" + Line(Parked("b")));
  EXPECT_EQ(figures_.Snapshot().eventsParked, 2);
  ASSERT_FALSE(file.Unpark(Parked("b")));
  EXPECT_EQ(Text(), before);
  EXPECT_EQ(IDs(), std::vector<std::string>{"cam:a"});
  EXPECT_EQ(figures_.Snapshot().eventsParked, 1);
  EXPECT_EQ(figures_.Snapshot().eventsParkedTotal, 0u);
  EXPECT_THAT(logs_.Records(), ::testing::IsEmpty());

  ASSERT_FALSE(file.Park(Parked("b")));
  file.Kept(Parked("b"));
  EXPECT_EQ(Text(), before + "\n" + Line(Parked("b")));
  EXPECT_EQ(figures_.Snapshot().eventsParked, 2);
  EXPECT_EQ(figures_.Snapshot().eventsParkedTotal, 1u);
  const std::vector<test_support::LogRecord> records = logs_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "park");
  EXPECT_EQ(records[0].err, "cam:b after 3 refused deliveries: post webhook: HTTP 400");
}

// An event a crashed run listed already is neither written again nor, when
// the cycle takes its park back, taken off the list.
TEST_F(ParkedFileTest, AListedEventIsParkedOnce) {
  const std::string before = Line(Parked("a")) + Line(Parked("b"));
  ParkedFile& file = Loaded(before, platform::FileSystem::Default());
  ASSERT_FALSE(file.Park(Parked("a")));
  ASSERT_FALSE(file.Unpark(Parked("a")));
  ASSERT_FALSE(file.Park(Parked("a")));
  file.Kept(Parked("a"));
  EXPECT_EQ(Text(), before);
  EXPECT_EQ(IDs(), (std::vector<std::string>{"cam:a", "cam:b"}));
  EXPECT_EQ(figures_.Snapshot().eventsParkedTotal, 0u);
}

// One rewrite takes the named events off; the lines it cannot read stay,
// as they are, and the figures go down.
TEST_F(ParkedFileTest, RemoveKeepsTheLinesItCannotRead) {
  ParkedFile& file = Loaded(kBad + "\n" + Line(Parked("a")) + Line(Parked("b")) +
                                Line(Parked("c")) + kCut,
                            platform::FileSystem::Default());
  ASSERT_EQ(file.List().unreadable.size(), 2u);
  EXPECT_EQ(file.List().unreadable[1].line, 5);
  ASSERT_FALSE(file.Remove({"cam:a", "cam:c", "cam:none"}));
  EXPECT_EQ(Text(), kBad + "\n" + kCut + "\n" + Line(Parked("b")));
  EXPECT_EQ(IDs(), std::vector<std::string>{"cam:b"});
  EXPECT_EQ(file.List().unreadable[1].line, 2);
  EXPECT_EQ(file.List().unreadable[1].text, kCut);
  EXPECT_EQ(figures_.Snapshot().eventsParked, 1);

  // The list as the file now stands: an append goes after the last line.
  ASSERT_FALSE(file.Park(Parked("d")));
  file.Kept(Parked("d"));
  EXPECT_EQ(Text(), kBad + "\n" + kCut + "\n" + Line(Parked("b")) + Line(Parked("d")));
}

// A record changed in place is written by Save, with the unreadable lines.
TEST_F(ParkedFileTest, SaveWritesTheRecordsAsEdited) {
  ParkedFile& file = Loaded(Line(Parked("a")) + kBad + "\n" + Line(Parked("b")),
                            platform::FileSystem::Default());
  exporter::ParkedEvent& b = file.Edit().events[1];
  b.FailedAgain(platform::Error::Msg("post webhook: HTTP 503"), 9);
  const exporter::ParkedEvent edited = b;
  ASSERT_FALSE(file.Save());
  EXPECT_EQ(Text(), kBad + "\n" + Line(Parked("a")) + Line(edited));
  EXPECT_EQ(edited.Attempts, 4);
  EXPECT_EQ(figures_.Snapshot().eventsParked, 2);
}

// A rewrite that fails leaves the file, the list and the figures as they
// were; a Remove that names no listed event writes nothing.
TEST_F(ParkedFileTest, AFailedRemoveChangesNothing) {
  const std::string before = Line(Parked("a")) + kBad + "\n";
  FailingFileSystem fs(FsStep::kRename);
  ParkedFile& file = Loaded(before, &fs);
  const platform::Error err = file.Remove({"cam:a"});
  EXPECT_THAT(err.message(), ::testing::StartsWith("save parked: inject "));
  EXPECT_EQ(Text(), before);
  EXPECT_EQ(IDs(), std::vector<std::string>{"cam:a"});
  EXPECT_EQ(file.List().unreadable.size(), 1u);
  EXPECT_EQ(figures_.Snapshot().eventsParked, 1);
  EXPECT_FALSE(file.Remove({"cam:none"}));
}

}  // namespace
}  // namespace tavesk
