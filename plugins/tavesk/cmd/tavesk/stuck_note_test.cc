#include "stuck_note.h"

#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/fs_wrapper.h"
#include "testing_fakes.h"

namespace tavesk {
namespace {

// Counts the notes put in place, and refuses them while told to.
class CountingFileSystem final : public platform::test_support::FileSystemWrapper {
 public:
  CountingFileSystem() : FileSystemWrapper(platform::FileSystem::Default()) {}
  platform::Error Rename(std::string_view from, std::string_view to) override {
    ++renames;
    if (refuse) return platform::Error::Msg("refused");
    return target()->Rename(from, to);
  }
  int renames = 0;
  bool refuse = false;
};

// The note follows the stuck event, is written only when that changes, and
// a note that could not be written is written after the next cycle.
TEST(StuckNoteFileTest, FollowsTheStuckEventAndWritesOnlyChanges) {
  test_support::ScratchDir dir;
  const std::string path = dir.Path("stuck.json");
  test_support::WriteFile(path, "left by an earlier run");
  CountingFileSystem fs;
  StuckNoteFile note(path, &fs);
  const metrics::StuckEvent none;
  const metrics::StuckEvent a{.deliveryID = "cam:a", .sinceMS = 1000, .reason = "status"};
  const metrics::StuckEvent b{.deliveryID = "cam:b", .sinceMS = 2000, .reason = "transport"};
  const std::string aText =
      "{\"delivery_id\":\"cam:a\",\"since_ms\":1000,\"reason\":\"status\"}\n";
  const std::string bText =
      "{\"delivery_id\":\"cam:b\",\"since_ms\":2000,\"reason\":\"transport\"}\n";
  struct Step {
    metrics::StuckEvent stuck;
    bool refuse;
    std::string want;  // empty: no file
    int wantRenames;
  };
  const Step steps[] = {
      {none, false, "", 0},  // a stale note goes at the first cycle
      {a, false, aText, 1},
      {a, false, aText, 1},  // unchanged: not written again
      {b, true, aText, 2},   // refused: the old note stays
      {b, false, bText, 3},  // and the next cycle writes it
      {none, false, "", 3},
  };
  for (const Step& step : steps) {
    fs.refuse = step.refuse;
    note.Update(step.stuck);
    EXPECT_EQ(std::filesystem::exists(path), !step.want.empty());
    if (!step.want.empty()) {
      EXPECT_EQ(test_support::ReadFile(path), step.want);
    }
    EXPECT_EQ(fs.renames, step.wantRenames);
  }
}

}  // namespace
}  // namespace tavesk
