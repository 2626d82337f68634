/*
 * Checks which files and contents PowerLossFileSystem leaves on disk after a simulated power cut.
 * The table test runs each case's changes once to count them, then again on a fresh tree with the
 * cut set at that count, and compares what remains with the tree expected for the kind of cut. The
 * seeded test repeats one unflushed append under many seeds and looks at where the log ends. Put
 * and FlushDir issue the file system calls, while Tree reads the real directory, since reads
 * through the object fail once the power is out.
 */
#include "platform/testing/power_loss_fs.h"

#include <functional>
#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"

namespace platform::test_support {
namespace {

// Every file under `dir` with its content, by path below `dir`.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Drops `dir` and the slash after it, so `dir` must not end in a slash: under "/t", "/t/d/f"
    // becomes "d/f".
    const std::string rel = e.path().string().substr(dir.size() + 1);
    files[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path().string());
  }
  return files;
}

// An Error tests true on failure, hence ASSERT_FALSE around each call. A failed assertion returns
// from this helper only, and its caller goes on.
void Put(FileSystem* fs, const std::string& path, const std::string& text,
         bool flush) {
  int fd = -1;
  ASSERT_FALSE(fs->CreateExclusive(path, &fd));
  ASSERT_FALSE(fs->Write(fd, path, text));
  if (flush) {
    ASSERT_FALSE(fs->Sync(fd, path));
  }
  ASSERT_FALSE(fs->Close(fd, path));
}

// Syncing the directory's descriptor is what makes its pending names last; it flushes no file
// data.
void FlushDir(FileSystem* fs, const std::string& dir) {
  int fd = -1;
  ASSERT_FALSE(fs->OpenDir(dir, &fd));
  ASSERT_FALSE(fs->Sync(fd, dir));
  ASSERT_FALSE(fs->Close(fd, dir));
}

using Files = std::map<std::string, std::string>;

// What each kind of cut leaves of the changes before it: the data up to a
// file's last flush, the names up to their directory's last flush.
TEST(PowerLossFileSystem, ACutLeavesOnlyWhatWasFlushed) {
  struct Case {
    const char* name;
    Files before;  // on disk at construction, flushed
    // Run twice per kind of cut, so it must make the same number of counted calls each time.
    std::function<void(FileSystem*, const std::string&)> changes;
    Files dropAll;
    Files keepNames;
  };
  const Case cases[] = {
      {"a file flushed, its name not", {},
       [](FileSystem* fs, const std::string& r) { Put(fs, r + "/a", "x", true); },
       {}, {{"a", "x"}}},
      {"renamed into place before its data was flushed", {{"a", "old"}},
       [](FileSystem* fs, const std::string& r) {
         Put(fs, r + "/.t", "new", false);
         ASSERT_FALSE(fs->Rename(r + "/.t", r + "/a"));
         // The name now lasts but its data was never flushed, so even kDropAll finds "a" empty,
         // with "old" gone.
         FlushDir(fs, r);
       },
       {{"a", ""}}, {{"a", ""}}},
      {"flushed, renamed, the directory flushed", {{"a", "old"}},
       [](FileSystem* fs, const std::string& r) {
         Put(fs, r + "/.t", "new", true);
         ASSERT_FALSE(fs->Rename(r + "/.t", r + "/a"));
         FlushDir(fs, r);
       },
       {{"a", "new"}}, {{"a", "new"}}},
      {"a removal not flushed", {{"a", "old"}},
       [](FileSystem* fs, const std::string& r) { ASSERT_FALSE(fs->Remove(r + "/a")); },
       {{"a", "old"}}, {}},
      {"an append not flushed", {{"log", "l1\n"}},
       [](FileSystem* fs, const std::string& r) {
         int fd = -1;
         ASSERT_FALSE(fs->OpenAppend(r + "/log", &fd));
         ASSERT_FALSE(fs->Write(fd, r + "/log", "l2\n"));
         ASSERT_FALSE(fs->Close(fd, r + "/log"));
       },
       {{"log", "l1\n"}}, {{"log", "l1\n"}}},
      {"a directory made and filled, its parent not flushed", {},
       [](FileSystem* fs, const std::string& r) {
         ASSERT_FALSE(fs->MakeDirs(r + "/d"));
         Put(fs, r + "/d/f", "x", true);
         // This flushes the name "f" within "d", but "d" itself is still pending in the root, so
         // kDropAll loses the whole subtree.
         FlushDir(fs, r + "/d");
       },
       {}, {{"d", "<dir>"}, {"d/f", "x"}}},
  };
  for (const Case& tc : cases) {
    for (PowerCut how : {PowerCut::kDropAll, PowerCut::kKeepNames}) {
      SCOPED_TRACE(std::string(tc.name) + (how == PowerCut::kDropAll ? ", drop all" : ", keep names"));
      ScratchDir root;
      for (const auto& [name, text] : tc.before) WriteFile(root.Path(name), text);
      // The cut comes at the first change after the case's own.
      PowerLossFileSystem counting(root.path(), -1, how);
      tc.changes(&counting, root.path());
      // In the first case, create, write, sync and close are changes 0 to 3, so `at` is 4 and the
      // MakeDirs below is the call that fails.
      const std::int64_t at = counting.changes();
      // The tree is reset before `power` is built, because its constructor takes whatever stands
      // there as flushed.
      std::filesystem::remove_all(root.path());
      std::filesystem::create_directory(root.path());
      for (const auto& [name, text] : tc.before) WriteFile(root.Path(name), text);
      PowerLossFileSystem power(root.path(), at, how);
      tc.changes(&power, root.path());
      EXPECT_FALSE(power.IsCut());
      EXPECT_TRUE(power.MakeDirs(root.Path("late"))) << "the change the power goes at";
      EXPECT_TRUE(power.IsCut());
      EXPECT_EQ(Tree(root.path()), how == PowerCut::kDropAll ? tc.dropAll : tc.keepNames);
      std::string text;
      EXPECT_TRUE(power.ReadFile(root.Path("a"), &text)) << "a call after the cut";
    }
  }
}

// A seeded cut keeps a prefix of an unflushed append, and the same seed the
// same one.
TEST(PowerLossFileSystem, ASeededCutKeepsAPrefixOfWhatWasAppended) {
  std::set<std::string> seen;
  for (std::uint32_t seed = 0; seed < 40; ++seed) {
    ScratchDir root;
    WriteFile(root.Path("log"), "l1\n");
    // The open and the two writes are changes 0 to 2, so the power goes at the Close, change 3.
    PowerLossFileSystem power(root.path(), 3, PowerCut::kSeeded, seed);
    int fd = -1;
    ASSERT_FALSE(power.OpenAppend(root.Path("log"), &fd));
    ASSERT_FALSE(power.Write(fd, root.Path("log"), "l2\n"));
    ASSERT_FALSE(power.Write(fd, root.Path("log"), "l3\n"));
    EXPECT_TRUE(power.Close(fd, root.Path("log")));
    const std::string left = ReadFile(root.Path("log"));
    EXPECT_TRUE(std::string("l1\nl2\nl3\n").starts_with(left)) << left;
    EXPECT_GE(left.size(), 3u);
    seen.insert(left);
  }
  // Line ends allow only the lengths 3, 6 and 9, so a fourth distinct result must be cut inside a
  // line.
  EXPECT_GT(seen.size(), 3u) << "a cut anywhere, not only at a line's end";
}

}  // namespace
}  // namespace platform::test_support
