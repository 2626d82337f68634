#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A state file that another user replaced with something else is refused at
// once: never followed, never waited on.
TEST(ReadFileTest, ReadsOnlyARegularFileNotThroughALink) {
  test_support::ScratchDir dir;
  ASSERT_EQ(::symlink("target", dir.Path("link").c_str()), 0);
  {
    FILE* f = std::fopen(dir.Path("target").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("secret", f);
    std::fclose(f);
  }
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Path("sub").c_str(), 0700), 0);

  FileSystem* fs = FileSystem::Default();
  std::string text;
  ASSERT_FALSE(fs->ReadFile(dir.Path("target"), &text));
  EXPECT_EQ(text, "secret");
  const struct {
    const char* name;
    const char* want;
  } refused[] = {
      {"link", "open"},  // ELOOP: the link itself is not opened through
      {"fifo", "not a regular file"},
      {"sub", "not a regular file"},
  };
  for (const auto& tc : refused) {
    Error err = fs->ReadFile(dir.Path(tc.name), &text);
    EXPECT_THAT(err.message(), HasSubstr(tc.want)) << tc.name;
    EXPECT_EQ(text, "") << tc.name;
  }
  EXPECT_TRUE(fs->ReadFile(dir.Path("none"), &text).Is(ErrorKind::kNotExist));
  // Appending is refused at once too (a FIFO without a reader, a
  // directory and a link each by the system's own error).
  for (const auto& tc : refused) {
    int fd = -1;
    EXPECT_THAT(fs->OpenAppend(dir.Path(tc.name), &fd).message(),
                StartsWith("open " + dir.Path(tc.name) + ": "))
        << tc.name;
    EXPECT_EQ(fd, -1) << tc.name;
  }
}

TEST(ListDirTest, NamesEveryEntryButDotAndDotDot) {
  test_support::ScratchDir dir;
  FileSystem* fs = FileSystem::Default();
  std::vector<std::string> names = {"stale"};
  ASSERT_FALSE(fs->ListDir(dir.path(), &names));
  EXPECT_TRUE(names.empty());
  ASSERT_EQ(::mkdir(dir.Path("a").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("x", dir.Path(".b").c_str()), 0);
  ASSERT_FALSE(fs->ListDir(dir.path(), &names));
  EXPECT_THAT(names, UnorderedElementsAre("a", ".b"));
  EXPECT_TRUE(fs->ListDir(dir.Path("none"), &names).Is(ErrorKind::kNotExist));
}

}  // namespace
}  // namespace platform
