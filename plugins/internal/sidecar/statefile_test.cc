/*
 * Runs saves and loads of a small record in a scratch directory and checks what is left on disk:
 * content, mode, directory listing and error text. Most cases use the real file system through
 * kFs; the others pass a wrapper that injects a failure, scripts the temporary-file numbers or
 * records the names created. Saves go through SaveJSONAtomic and loads through LoadJSON, while
 * WriteAll and mkdir set up states directly. Listing the directory after a save is how leftover
 * temporary files are noticed.
 */
#include "sidecar/statefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fs_wrapper.h"
#include "platform/testing/scratch_dir.h"

namespace sidecar {
namespace {

using platform::Error;
using platform::FileSystem;
using platform::test_support::FailingFileSystem;
using platform::test_support::FsStep;
using platform::test_support::ListDir;
using platform::test_support::ReadFile;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;

// The real file system, for the cases that fail no step.
FileSystem* const kFs = FileSystem::Default();

struct Record {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const Record&) const = default;
};

// Fixes the key order, name before count, that the expected file texts below depend on.
void WriteJSON(platform::json::Writer& w, const Record& r) {
  w.BeginObject();
  w.Key("name");
  w.String(r.name);
  w.Key("count");
  w.Int(r.count);
  w.EndObject();
}

void ReadJSON(platform::json::Decoder& d, platform::json::Reader& in,
              Record* r) {
  d.Object(in, "Record", {{"name", &r->name}, {"count", &r->count}});
}

// Writes in place, with no temporary file, so a test can plant broken JSON or old content without
// using the code under test.
void WriteAll(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Gives 0 when stat fails, which matches none of the modes expected below. The mask drops the file
// type and keeps the permission bits.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets a fresh directory under the system's temporary directory and
// a umask of 022.
class StateFileTest : public ::testing::Test {
 protected:
  // The umask decides which permission bits new directories lose, so a fixed one makes the
  // expected 0755 independent of the caller's environment. It belongs to the whole process, hence
  // the restore in TearDown.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  std::string Path(std::string_view name) const {
    return dir_ + "/" + std::string(name);
  }

  platform::test_support::ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it: members are initialised in
  // declaration order.
  const std::string dir_ = scratch_.path();
  mode_t old_umask_ = 0;
};

TEST_F(StateFileTest, ErrorsNameCleanLabelsAndReplaceOthersWhole) {
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"cursor", "cursor"},
      {"Cursor-State_2", "Cursor-State_2"},
      {" \tcursor\r\n", "cursor"},
      {"\u00a0\u2003cursor\u3000\u0085", "cursor"},
      {"", "state"},
      {" \t\n", "state"},
      {"\u2028", "state"},
      {"cur.sor", "state"},
      {"../cursor", "state"},
      {"a/b", "state"},
      {"two words", "state"},
      {"caf\u00e9", "state"},
      {"cursor\xff", "state"},
      {"cursor\u00a0x", "state"},
  };
  const std::string path = Path("bad.json");
  platform::test_support::WriteFile(path, "{");
  for (const Case& c : cases) {
    Record loaded;
    bool found = true;
    EXPECT_THAT(LoadJSON(path, c.in, &loaded, &found, kFs).message(),
                StartsWith("decode " + std::string(c.want) + ": "))
        << "label: " << c.in;
  }
}

TEST_F(StateFileTest, SaveWritesCompactJSONAndOneLineFeedThenLoadsBack) {
  const std::string path = Path("cursor.json");
  const Record saved{"line\nbreak\r <&>", 42};
  ASSERT_EQ(SaveJSONAtomic(path, "cursor", saved, kFs).message(), "");

  // The line feed and carriage return inside the name are escaped, so the raw line feed at the end
  // is the only one in the file.
  EXPECT_EQ(ReadFile(path),
            "{\"name\":\"line\\nbreak\\r \\u003c\\u0026\\u003e\",\"count\":42}"
            "\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_THAT(ListDir(dir_), ElementsAre("cursor.json"));

  Record loaded;
  bool found = false;
  ASSERT_EQ(LoadJSON(path, "cursor", &loaded, &found, kFs).message(), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(loaded, saved);
}

TEST_F(StateFileTest, SaveReplacesExistingFileWholeWithMode0600) {
  const std::string path = Path("cursor.json");
  // The old content is longer than the new, so writing over it in place without truncating would
  // leave a visible tail.
  WriteAll(path, "{\"name\":\"a much longer previous content\",\"count\":1}\n");
  // A mode other than 0600 shows that the replaced file's permissions are not carried over.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  ASSERT_EQ(SaveJSONAtomic(path, "cursor", Record{"b", 2}, kFs).message(), "");

  EXPECT_EQ(ReadFile(path), "{\"name\":\"b\",\"count\":2}\n");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_THAT(ListDir(dir_), ElementsAre("cursor.json"));
}

TEST_F(StateFileTest, SaveCreatesMissingParentsWith0755AndLeavesExistingOnes) {
  // The scratch directory starts with a mode unlike the 0755 of new parents, so a change to it
  // would be seen.
  ASSERT_EQ(ModeOf(dir_), 0700);
  const std::string path = Path("a/b/cursor.json");

  ASSERT_EQ(SaveJSONAtomic(path, "cursor", Record{"x", 1}, kFs).message(), "");

  EXPECT_EQ(ModeOf(dir_), 0700);
  EXPECT_EQ(ModeOf(Path("a")), 0755);
  EXPECT_EQ(ModeOf(Path("a/b")), 0755);
  EXPECT_THAT(ListDir(Path("a/b")), ElementsAre("cursor.json"));
}

TEST_F(StateFileTest, SaveFailsWhenARegularFileStandsForADirectory) {
  // A path cannot pass through a regular file, so the save fails while making directories, before
  // a temporary file exists.
  WriteAll(Path("blocker"), "keep");

  Error err =
      SaveJSONAtomic(Path("blocker/sub/cursor.json"), "cursor", Record{"x", 1},
                     kFs);

  EXPECT_THAT(err.message(), StartsWith("create cursor directory: "));
  EXPECT_THAT(ListDir(dir_), ElementsAre("blocker"));
  EXPECT_EQ(ReadFile(Path("blocker")), "keep");
}

TEST_F(StateFileTest, SaveOverADirectoryFailsAndRemovesTemporaryFile) {
  const std::string path = Path("cursor.json");
  // A regular file cannot be renamed over a directory. The save therefore gets as far as a
  // complete temporary file and then has to remove it.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);

  Error err = SaveJSONAtomic(path, "cursor", Record{"x", 1}, kFs);

  EXPECT_THAT(err.message(), StartsWith("replace cursor: "));
  EXPECT_THAT(ListDir(dir_), ElementsAre("cursor.json"));
  // Listing the target as an empty directory shows that it was neither replaced nor written into.
  EXPECT_TRUE(ListDir(path).empty());
}

// Accepts the plain decimal form of a 32-bit number: "0" and "4294967295" pass, while "", "07" and
// "4294967296" do not.
bool IsDecimalUint32(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  if (!std::all_of(s.begin(), s.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // At most ten digits get here, so the value is at most 9999999999 and std::stoull cannot
  // overflow.
  return std::stoull(std::string(s)) <= UINT32_MAX;
}

TEST_F(StateFileTest, LabelNamesOnlyTheTemporaryFileNeverTheTarget) {
  struct Case {
    std::string_view label;
    std::string_view temp_prefix;
  } cases[] = {
      {"cursor", ".cursor-"},
      {" Cursor_2 ", ".Cursor_2-"},
      {"../../elsewhere", ".state-"},
      {"/tmp/x", ".state-"},
  };
  const std::string path = Path("target.json");
  for (const Case& c : cases) {
    FailingFileSystem fs;  // fails nothing; records the names
    ASSERT_EQ(SaveJSONAtomic(path, c.label, Record{"x", 1}, &fs).message(), "")
        << c.label;
    // Must hold before created[0] is read.
    ASSERT_EQ(fs.created.size(), 1u);
    const std::string prefix = dir_ + "/" + std::string(c.temp_prefix);
    // An assertion, not an expectation, because substr below throws when the name is shorter than
    // the prefix.
    ASSERT_THAT(fs.created[0], StartsWith(prefix));
    EXPECT_TRUE(IsDecimalUint32(fs.created[0].substr(prefix.size())))
        << fs.created[0];
    EXPECT_THAT(ListDir(dir_), ElementsAre("target.json")) << c.label;
  }
  // The cleaned label also names the step in error texts.
  ASSERT_EQ(::mkdir(Path("dir.json").c_str(), 0755), 0);
  // The directory in the way forces the rename to fail, and the '.' in "a.b" makes the label fall
  // back to "state".
  EXPECT_THAT(SaveJSONAtomic(Path("dir.json"), "a.b", Record{}, kFs).message(),
              StartsWith("replace state: "));
}

TEST_F(StateFileTest, BarePathIsWrittenInTheWorkingDirectory) {
  const std::string old_cwd = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  FailingFileSystem fs;  // fails nothing; records the names
  Error err = SaveJSONAtomic("cursor.json", "cursor", Record{"x", 1}, &fs);
  // Goes back before any check of the save, since a failed ASSERT returns at once and would leave
  // later tests in the scratch directory.
  ASSERT_EQ(::chdir(old_cwd.c_str()), 0);

  ASSERT_EQ(err.message(), "");
  EXPECT_EQ(ReadFile(Path("cursor.json")), "{\"name\":\"x\",\"count\":1}\n");
  ASSERT_EQ(fs.created.size(), 1u);
  // The recorded name has no directory part, so the temporary file is created beside the bare
  // target in the working directory.
  EXPECT_THAT(fs.created[0], StartsWith(".cursor-"));
  EXPECT_THAT(ListDir(dir_), ElementsAre("cursor.json"));
}

// Hands out scripted temporary-file numbers, repeating the last one.
class ScriptedRandomFileSystem final : public platform::test_support::FileSystemWrapper {
 public:
  explicit ScriptedRandomFileSystem(std::vector<std::uint32_t> numbers)
      : FileSystemWrapper(FileSystem::Default()),
        numbers_(std::move(numbers)) {}
  std::uint32_t Random32() override {
    // The index is capped at the last element: {7, 7, 8} yields 7, 7, 8, 8 and so on. The list
    // must not be empty, as size() - 1 would wrap around.
    std::uint32_t n = numbers_[std::min(next_, numbers_.size() - 1)];
    ++next_;
    return n;
  }
  Error CreateExclusive(std::string_view path, int* fd) override {
    // Counted before the call is forwarded, so attempts that find the name taken count too.
    ++attempts;
    return target()->CreateExclusive(path, fd);
  }
  int attempts = 0;

 private:
  std::vector<std::uint32_t> numbers_;
  std::size_t next_ = 0;
};

TEST_F(StateFileTest, TakenTemporaryNameIsRetriedAndLeftAlone) {
  WriteAll(Path(".cursor-7"), "someone else's");
  // The first two draws both give ".cursor-7", which exists, and the third gives ".cursor-8". That
  // makes the three attempts expected below.
  ScriptedRandomFileSystem fs({7, 7, 8});

  ASSERT_EQ(SaveJSONAtomic(Path("cursor.json"), "cursor", Record{"x", 1}, &fs)
                .message(),
            "");

  EXPECT_EQ(fs.attempts, 3);
  // Neither the failed creations nor the cleanup may touch a file that this save did not create.
  EXPECT_EQ(ReadFile(Path(".cursor-7")), "someone else's");
  EXPECT_THAT(ListDir(dir_), ElementsAre(".cursor-7", "cursor.json"));
}

TEST_F(StateFileTest, GivesUpAfterTenThousandTakenNames) {
  WriteAll(Path(".cursor-7"), "someone else's");
  // A single number repeats for ever, so every attempt collides and only the limit on attempts
  // ends the save.
  ScriptedRandomFileSystem fs({7});

  Error err =
      SaveJSONAtomic(Path("cursor.json"), "cursor", Record{"x", 1}, &fs);

  EXPECT_THAT(err.message(), StartsWith("create cursor file: "));
  EXPECT_THAT(err.message(), EndsWith("file already exists"));
  // The kind is still found although the message has been wrapped with the step name.
  EXPECT_TRUE(err.Is(platform::ErrorKind::kExist));
  EXPECT_EQ(fs.attempts, 10000);
  EXPECT_EQ(ReadFile(Path(".cursor-7")), "someone else's");
  EXPECT_THAT(ListDir(dir_), ElementsAre(".cursor-7"));
}

TEST_F(StateFileTest, EachFailedStepIsReportedAndCleanedUp) {
  constexpr std::string_view kOld = "{\"name\":\"old\",\"count\":1}\n";
  constexpr std::string_view kNew = "{\"name\":\"new\",\"count\":2}\n";
  // The rename divides the table. A failure up to and including it keeps the old content; a later
  // one finds the new content already in place. Failing to open the directory for the flush is
  // tolerated, so that save reports success.
  struct Case {
    FsStep step;
    std::string_view want_prefix;  // empty: the save succeeds
    std::string_view want_content;
  } cases[] = {
      {FsStep::kMakeDirs, "create cursor directory", kOld},
      {FsStep::kCreate, "create cursor file", kOld},
      {FsStep::kWrite, "encode cursor", kOld},
      {FsStep::kSync, "sync cursor", kOld},
      {FsStep::kClose, "close cursor", kOld},
      {FsStep::kRename, "replace cursor", kOld},
      {FsStep::kOpenDir, "", kNew},
      {FsStep::kSyncDir, "sync cursor directory", kNew},
      {FsStep::kCloseDir, "close cursor directory", kNew},
  };
  const std::string state_dir = Path("state");
  const std::string path = state_dir + "/cursor.json";
  ASSERT_EQ(::mkdir(state_dir.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix.empty() ? "open directory" : c.want_prefix);
    // Restores the old content for each case, because the cases after the rename leave the new one
    // behind.
    WriteAll(path, kOld);
    FailingFileSystem fs(c.step);

    Error err = SaveJSONAtomic(path, "cursor", Record{"new", 2}, &fs);

    if (c.want_prefix.empty()) {
      EXPECT_EQ(err.message(), "");
    } else {
      EXPECT_THAT(err.message(),
                  StartsWith(std::string(c.want_prefix) + ": inject "));
      // The system's reason comes last.
      const std::string eio = Error::FromErrno("op", "", EIO).message();
      // Drops the "op" before the first colon and compares only the rest, so the test does not
      // hard-code the system's wording for EIO.
      EXPECT_THAT(err.message(), EndsWith(eio.substr(eio.find(':'))));
    }
    EXPECT_EQ(ReadFile(path), c.want_content);
    EXPECT_THAT(ListDir(state_dir), ElementsAre("cursor.json"));
    EXPECT_TRUE(fs.open.empty()) << "descriptors left open";
    // Only a failure to make directories comes before the first creation attempt. A failed
    // creation still has its name recorded, so it counts as one.
    EXPECT_EQ(fs.created.size(), c.step == FsStep::kMakeDirs ? 0u : 1u);
  }
}

TEST_F(StateFileTest, ConcurrentSavesEachPutACompleteFileInPlace) {
  const std::string path = Path("cursor.json");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread takes its own copy of t, which the loop goes on changing; path can be shared by
    // reference because the threads are joined before it goes out of scope.
    threads.emplace_back([&path, t] {
      for (int i = 0; i < 20; ++i) {
        Record r{"writer-" + std::to_string(t), i};
        EXPECT_EQ(SaveJSONAtomic(path, "cursor", r, kFs).message(), "");
      }
    });
  }
  for (std::thread& t : threads) t.join();

  Record loaded;
  bool found = false;
  ASSERT_EQ(LoadJSON(path, "cursor", &loaded, &found, kFs).message(), "");
  EXPECT_TRUE(found);
  // Each thread saves counts 0 to 19 in order, so whichever replacement comes last is some
  // thread's final one. The name depends on scheduling and is not checked.
  EXPECT_EQ(loaded.count, 19);
  EXPECT_THAT(ListDir(dir_), ElementsAre("cursor.json"));
}

TEST_F(StateFileTest, LoadOfAbsentFileFindsNothingAndLeavesDestination) {
  for (const std::string& path :
       {Path("missing.json"), Path("no-such-dir/cursor.json")}) {
    // Non-default values, and found starting as true, make an unwanted write to the record or a
    // missing write to found visible.
    Record dest{"keep", 7};
    bool found = true;
    EXPECT_EQ(LoadJSON(path, "cursor", &dest, &found, kFs).message(), "") << path;
    EXPECT_FALSE(found);
    EXPECT_EQ(dest, (Record{"keep", 7}));
  }
}

// Reports a not-exist failure hidden under another layer of wrapping.
class WrappedNotExistFileSystem final : public platform::test_support::FileSystemWrapper {
 public:
  WrappedNotExistFileSystem() : FileSystemWrapper(FileSystem::Default()) {}
  Error ReadFile(std::string_view path, std::string* contents) override {
    contents->clear();
    // Two layers lie over ENOENT here: this one and the one made by FromErrno. A load that looked
    // only at the outermost error would report a read failure.
    return Error::Wrap("layer", Error::FromErrno("open", path, ENOENT));
  }
};

TEST_F(StateFileTest, LoadRecognisesNotExistThroughWrapping) {
  WrappedNotExistFileSystem fs;
  Record dest{"keep", 7};
  bool found = true;
  EXPECT_EQ(LoadJSON(Path("x.json"), "cursor", &dest, &found, &fs).message(),
            "");
  EXPECT_FALSE(found);
  EXPECT_EQ(dest, (Record{"keep", 7}));
}

TEST_F(StateFileTest, LoadIgnoresUnknownKeysAndSurroundingWhiteSpace) {
  const std::string path = Path("cursor.json");
  // The unknown key holds an array with a nested object, so the reader has to skip a whole value,
  // not just one token.
  WriteAll(path,
           " \n{\"extra\":[1,{\"x\":null}],\"name\":\"a\",\"count\":3}\n\t");
  Record dest;
  bool found = false;
  ASSERT_EQ(LoadJSON(path, "cursor", &dest, &found, kFs).message(), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(dest, (Record{"a", 3}));
}

TEST_F(StateFileTest, LoadFailuresNameTheStep) {
  WriteAll(Path("file"), "{}");
  ASSERT_EQ(::mkdir(Path("dir.json").c_str(), 0755), 0);
  struct Case {
    std::string_view name;
    const char* content;  // null: use the path as it is
    std::string_view want_prefix;
  } cases[] = {
      {"empty.json", "", "decode cursor: "},
      {"blank.json", " \n", "decode cursor: "},
      {"trailing.json", "{\"name\":\"a\"} x", "decode cursor: "},
      {"two.json", "{} {}", "decode cursor: "},
      {"truncated.json", "{\"name\":\"a\"", "decode cursor: "},
      {"wrongtype.json", "{\"count\":\"3\"}", "decode cursor: "},
      {"dir.json", nullptr, "read cursor: "},
      {"file/cursor.json", nullptr, "read cursor: "},
  };
  for (const Case& c : cases) {
    const std::string path = Path(c.name);
    if (c.content != nullptr) WriteAll(path, c.content);
    Record dest;
    // Starts as true so that the check below proves the load cleared it.
    bool found = true;
    Error err = LoadJSON(path, "cursor", &dest, &found, kFs);
    EXPECT_THAT(err.message(), StartsWith(std::string(c.want_prefix)))
        << c.name;
    // A message longer than the prefix means that some cause follows the step name.
    EXPECT_GT(err.message().size(), c.want_prefix.size()) << c.name << ": no reason given";
    EXPECT_FALSE(found) << c.name;
  }
  Record dest;
  bool found = true;
  // Reuses the empty file written by the first case of the loop, this time fixing the whole
  // message.
  EXPECT_EQ(LoadJSON(Path("empty.json"), "cursor", &dest, &found, kFs).message(),
            "decode cursor: unexpected end of JSON input");
}

}  // namespace
}  // namespace sidecar
