/*
 * Checks the replacement of the metrics file in a real scratch directory, on success and with each
 * step failing in turn. A wrapper around the real file system injects the failure and records the
 * temporary names, while the assertions read content, mode and directory listing back from disk.
 * An error converts to true, so ASSERT_FALSE around a write means that it succeeded.
 */
#include "metrics_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fs_wrapper.h"
#include "testing_fakes.h"

namespace tavesk {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The real file system, with one chosen step failing (ENOSPC), and a record
// of the temporary names it was asked to create.
class FaultyFileSystem final : public platform::test_support::FileSystemWrapper {
 public:
  explicit FaultyFileSystem(std::string failStep = "")
      : FileSystemWrapper(platform::FileSystem::Default()),
        failStep_(std::move(failStep)) {}

  platform::Error CreateExclusive(std::string_view path, int* fd) override {
    // Recorded before the fault check, so a refused attempt is listed too.
    created.emplace_back(path);
    if (failStep_ == "open") return Fail("open", path);
    return FileSystemWrapper::CreateExclusive(path, fd);
  }
  platform::Error SetMode(int fd, std::string_view path,
                          std::uint32_t mode) override {
    if (failStep_ == "chmod") return Fail("chmod", path);
    return FileSystemWrapper::SetMode(fd, path, mode);
  }
  platform::Error Write(int fd, std::string_view path,
                        std::string_view data) override {
    if (failStep_ == "write") return Fail("write", path);
    return FileSystemWrapper::Write(fd, path, data);
  }
  platform::Error Close(int fd, std::string_view path) override {
    // Closes for real before reporting the fault, so the injected failure leaks no descriptor.
    platform::Error err = FileSystemWrapper::Close(fd, path);
    if (failStep_ == "close") return Fail("close", path);
    return err;
  }
  platform::Error Rename(std::string_view from, std::string_view to) override {
    if (failStep_ == "rename") return Fail("rename", from);
    return FileSystemWrapper::Rename(from, to);
  }
  platform::Error Sync(int, std::string_view path) override {
    // A flush fails the test from here, since the caller itself is told that it succeeded.
    ADD_FAILURE() << "the metrics file is not worth a flush: " << path;
    return platform::Error();
  }

  std::vector<std::string> created;

 private:
  static platform::Error Fail(std::string_view op, std::string_view path) {
    return platform::Error::FromErrno(op, path, ENOSPC);
  }
  const std::string failStep_;
};

// Sets the umask for the life of the object.
class Umask final {
 public:
  // umask() returns the mask it replaces. The mask belongs to the whole process, so without the
  // restore it would carry over into later tests.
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

TEST(WriteMetricsFile, ReplacesTheFileReadableByOthersWhateverTheUmask) {
  test_support::ScratchDir dir;
  const std::string path = dir.Path("cam-1.prom");
  // Under 077 a file created with 0644 would end up as 0600, so finding 0644 below shows that the
  // mode was set explicitly.
  Umask mask(077);
  FaultyFileSystem fs;
  ASSERT_FALSE(writeMetricsFile(path, "a 1\n", fs));
  ASSERT_FALSE(writeMetricsFile(path, "a 2\n", fs));

  EXPECT_EQ(test_support::ReadFile(path), "a 2\n");
  EXPECT_EQ(Mode(path), 0644u);
  EXPECT_THAT(dir.Names(), ElementsAre("cam-1.prom"));
  // Next to the file, hidden, and never a name the collector reads.
  ASSERT_EQ(fs.created.size(), 2u);
  for (const std::string& tmp : fs.created) {
    EXPECT_THAT(tmp, StartsWith(dir.Path(".cam-1.prom.")));
    EXPECT_FALSE(tmp.ends_with(".prom")) << tmp;
  }
}

TEST(WriteMetricsFile, AFailedStepLeavesThePreviousFileAndNoTemporary) {
  const char* steps[] = {"open", "chmod", "write", "close", "rename"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // A new directory for each step, so that a leftover of one step cannot show up in the listing
    // of the next.
    test_support::ScratchDir dir;
    const std::string path = dir.Path("cam-1.prom");
    // Written through the default file system, so the old content is in place before any fault is
    // injected.
    ASSERT_FALSE(writeMetricsFile(path, "old 1\n"));

    FaultyFileSystem fs(step);
    platform::Error err = writeMetricsFile(path, "new 2\n", fs);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(),
                StartsWith(std::string(step) + " " + dir.Path(".cam-1.prom.")));
    EXPECT_THAT(err.message(), EndsWith(": no space left on device"));
    EXPECT_EQ(test_support::ReadFile(path), "old 1\n");
    EXPECT_THAT(dir.Names(), ElementsAre("cam-1.prom"));
  }
}

TEST(WriteMetricsFile, MissingDirectoryIsAnError) {
  test_support::ScratchDir dir;
  platform::Error err = writeMetricsFile(dir.Path("gone/cam.prom"), "a 1\n");
  ASSERT_TRUE(err);
  // A missing directory is not a taken name, so the first attempt's error comes back without
  // another draw.
  EXPECT_TRUE(err.Is(platform::ErrorKind::kNotExist));
  EXPECT_THAT(err.message(), StartsWith("open " + dir.Path("gone/.cam.prom.")));
}

}  // namespace
}  // namespace tavesk
