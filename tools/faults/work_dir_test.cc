/*
 * Checks on the real file system what WorkDir leaves behind. Each test lets objects go out of
 * scope in an inner block, so that their destructors have run before it looks at the disk.
 */
#include "faults/work_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tools::faults {
namespace {

namespace fs = std::filesystem;

TEST(WorkDir, ATemporaryDirectoryGoesUnlessKept) {
  fs::path gone;
  fs::path kept;
  {
    WorkDir a;
    WorkDir b;
    // An Error tests false when Open succeeded.
    ASSERT_FALSE(a.Open("", "work-dir-test-"));
    ASSERT_FALSE(b.Open("", "work-dir-test-"));
    EXPECT_TRUE(a.temporary());
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(a.path().filename().string().rfind("work-dir-test-", 0), 0u);
    // Gives the destructor a directory that is not empty to remove.
    std::ofstream(a.path() / "log") << "evidence";
    std::ofstream(b.path() / "log") << "evidence";
    gone = a.path();
    kept = b.path();
    b.Keep();
  }
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_TRUE(fs::exists(kept / "log"));
  // Keep left this directory behind, so the test removes it itself.
  fs::remove_all(kept);
}

TEST(WorkDir, ANamedDirectoryIsNeverRemoved) {
  // Holds the named directory and removes it with the rest when the test ends.
  WorkDir temp;
  ASSERT_FALSE(temp.Open("", "work-dir-test-"));
  const fs::path named = temp.path() / "named";
  fs::create_directory(named);
  {
    WorkDir w;
    ASSERT_FALSE(w.Open(named, "unused-"));
    EXPECT_FALSE(w.temporary());
    EXPECT_EQ(w.path(), named);
  }
  EXPECT_TRUE(fs::exists(named));
}

}  // namespace
}  // namespace tools::faults
