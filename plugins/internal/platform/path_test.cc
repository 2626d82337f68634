/*
 * Table tests for the three path functions, each row an input with the exact text wanted. No file
 * or directory is touched, so the paths need not exist.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

struct PathCase {
  const char* in;
  const char* want;
};

TEST(PathTest, CleanPath) {
  // In a/../.. the first .. removes a and the second, finding nothing left, stays, giving ..
  // alone. For /a/../../b the second is dropped at the root instead, giving /b.
  for (const PathCase& c : std::initializer_list<PathCase>{
           {"", "."},
           {".", "."},
           {"/", "/"},
           {"//", "/"},
           {"a", "a"},
           {"a//b", "a/b"},
           {"./a", "a"},
           {"a/./b/.", "a/b"},
           {"dir/", "dir"},
           {"/dir//", "/dir"},
           {"a/b/..", "a"},
           {"a/..", "."},
           {"a/../..", ".."},
           {"../a/..", ".."},
           {"../../a", "../../a"},
           {"/..", "/"},
           {"/../a", "/a"},
           {"/a/../../b", "/b"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << "CleanPath(\"" << c.in << "\")";
  }
}

TEST(PathTest, JoinPath) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  // Differently spelled directories must give the same file path. With / as the directory the
  // joined text is //cursor.json, which cleaning reduces to one slash; an empty name leaves a/,
  // cleaned to a.
  for (const Case& c : std::initializer_list<Case>{
           {"/var/state", "cursor.json", "/var/state/cursor.json"},
           {"/var/state/", "cursor.json", "/var/state/cursor.json"},
           {"/var//state/./", "cursor.json", "/var/state/cursor.json"},
           {"/var/x/../state", "cursor.json", "/var/state/cursor.json"},
           {"state", "cursor.json", "state/cursor.json"},
           {"./state", "cursor.json", "state/cursor.json"},
           {"../state", "cursor.json", "../state/cursor.json"},
           {".", "cursor.json", "cursor.json"},
           {"/", "cursor.json", "/cursor.json"},
           {"", "cursor.json", "cursor.json"},
           {"", "", "."},
           {"a", "", "a"},
       }) {
    EXPECT_EQ(JoinPath(c.dir, c.name), c.want)
        << "JoinPath(\"" << c.dir << "\", \"" << c.name << "\")";
  }
}

TEST(PathTest, DirPath) {
  // Only what follows the last slash is removed, so dir/ gives dir, not a dot.
  for (const PathCase& c : std::initializer_list<PathCase>{
           {"", "."},
           {"cursor.json", "."},
           {"state/cursor.json", "state"},
           {"/var/state/cursor.json", "/var/state"},
           {"/cursor.json", "/"},
           {"/", "/"},
           {"a//b", "a"},
           {"./a/b", "a"},
           {"dir/", "dir"},
           {"../a", ".."},
       }) {
    EXPECT_EQ(DirPath(c.in), c.want) << "DirPath(\"" << c.in << "\")";
  }
}

}  // namespace
}  // namespace platform
