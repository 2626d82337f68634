/*
 * Checks WriteFileAtomic on files in scratch directories. Most tests go through a
 * FailingFileSystem, which can make one chosen step fail and whose record of created files, syncs
 * and open descriptors is compared with what the write should have done. The last test uses the
 * default file system, so its error comes from a directory that really is absent.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fs_wrapper.h"
#include "platform/testing/scratch_dir.h"

namespace platform {
namespace {

using test_support::FailingFileSystem;
using test_support::FsStep;
using test_support::ListDir;
using test_support::ReadFile;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// Sets the umask for the life of the object.
class Umask final {
 public:
  // umask() returns the mask it replaces, so one call both sets the new mask and saves the old
  // one.
  explicit Umask(mode_t mask) : old_(umask(mask)) {}
  ~Umask() { umask(old_); }

 private:
  const mode_t old_;
};

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

const AtomicWrite kShared = {.tempPrefix = ".cam-1.prom.", .mode = 0644};

TEST(WriteFileAtomic, ReplacesTheFileWithTheModeWhateverTheUmask) {
  test_support::ScratchDir dir;
  const std::string path = dir.Path("cam-1.prom");
  // This mask would cut a creation mode of 0644 down to 0600, so the check for 0644 below passes
  // only if the mode is set after creation.
  Umask mask(077);
  FailingFileSystem fs;
  ASSERT_FALSE(WriteFileAtomic(&fs, path, "a 1\n", kShared));
  // The second write finds the target in place, so its rename has to replace a file.
  ASSERT_FALSE(WriteFileAtomic(&fs, path, "a 2\n", kShared));

  EXPECT_EQ(ReadFile(path), "a 2\n");
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_THAT(ListDir(dir.path()), ElementsAre("cam-1.prom"));
  EXPECT_EQ(fs.syncs, 0) << "flushed though not asked to be durable";
  ASSERT_EQ(fs.created.size(), 2u);
  for (const std::string& tmp : fs.created) {
    EXPECT_THAT(tmp, StartsWith(dir.Path(".cam-1.prom.")));
  }
}

// Every step can fail: the error names it, the previous file stays (or,
// once renamed, the new one), no temporary file is left, and no descriptor
// stays open, at the place in the order where the step comes.
TEST(WriteFileAtomic, AFailedStepIsNamedAndCleanedUp) {
  struct Case {
    FsStep fail;
    bool durable;
    AtomicStep want;
    const char* content;
  };
  // The sync and directory cases set `durable`, because those steps are skipped without it. The
  // expected content changes after kRename: from then on the target already holds the new text.
  const Case cases[] = {
      {FsStep::kCreate, false, AtomicStep::kCreate, "old 1\n"},
      {FsStep::kMode, false, AtomicStep::kMode, "old 1\n"},
      {FsStep::kWrite, false, AtomicStep::kWrite, "old 1\n"},
      {FsStep::kSync, true, AtomicStep::kSync, "old 1\n"},
      {FsStep::kClose, false, AtomicStep::kClose, "old 1\n"},
      {FsStep::kRename, false, AtomicStep::kRename, "old 1\n"},
      {FsStep::kSyncDir, true, AtomicStep::kSyncDir, "new 2\n"},
      {FsStep::kCloseDir, true, AtomicStep::kCloseDir, "new 2\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(static_cast<int>(tc.fail));
    test_support::ScratchDir dir;
    const std::string path = dir.Path("cam-1.prom");
    test_support::WriteFile(path, "old 1\n");
    AtomicWrite how = kShared;
    how.durable = tc.durable;

    FailingFileSystem fs(tc.fail, ENOSPC);
    AtomicStep failed = AtomicStep::kCreate;
    Error err = WriteFileAtomic(&fs, path, "new 2\n", how, &failed);
    ASSERT_TRUE(err);
    EXPECT_EQ(failed, tc.want);
    EXPECT_THAT(err.message(), StartsWith("inject " + dir.path()));
    // The ending is the text for the ENOSPC injected above.
    EXPECT_THAT(err.message(), EndsWith(": no space left on device"));
    EXPECT_EQ(ReadFile(path), tc.content);
    // Listing the whole directory shows a leftover temporary file under any name.
    EXPECT_THAT(ListDir(dir.path()), ElementsAre("cam-1.prom"));
    EXPECT_TRUE(fs.open.empty()) << "descriptors left open";
  }
}

TEST(WriteFileAtomic, ADirectoryThatCannotBeOpenedForItsFlushIsNoError) {
  test_support::ScratchDir dir;
  FailingFileSystem fs(FsStep::kOpenDir);
  // `durable` is needed to reach the directory open at all.
  EXPECT_FALSE(WriteFileAtomic(&fs, dir.Path("f"), "x",
                               {.tempPrefix = ".f-", .mode = {}, .durable = true}));
  EXPECT_EQ(ReadFile(dir.Path("f")), "x");
}

TEST(WriteFileAtomic, MissingDirectoryIsAnError) {
  test_support::ScratchDir dir;
  Error err = WriteFileAtomic(FileSystem::Default(), dir.Path("gone/cam.prom"),
                              "a 1\n", kShared);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrorKind::kNotExist));
  // The message names the temporary file, not the target, since creating it is the step that
  // fails.
  EXPECT_THAT(err.message(), StartsWith("open " + dir.Path("gone/.cam-1.prom.")));
}

}  // namespace
}  // namespace platform
