#include "camera_claim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "exporter/requests.h"
#include "platform/testing/scratch_dir.h"

namespace tavesk {
namespace {

using platform::test_support::ScratchDir;

Config Camera(const ScratchDir& dir, const std::string& state) {
  Config c;
  c.omrikBaseURL = "http://127.0.0.1:8080";
  c.cameraID = "front-door";
  c.webhookURL = "https://hooks.example/tavesk";
  c.stateDir = dir.Path(state);
  c.claimDir = dir.Path("claims");
  return c;
}

// The claim names the state directory that wrote it, readable by the claim
// directory's group and no one else; another spelling of that directory
// (through a link) is the same, another directory is not, and a copy of the
// settings that differs only in blanks or case of the host finds the same
// claim.
TEST(CameraClaim, NamesOneStateDirectoryWhateverItsSpelling) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Path("claims").c_str(), 0770), 0);
  ASSERT_EQ(::mkdir(dir.Path("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.Path("b").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.Path("a").c_str(), dir.Path("link").c_str()), 0);
  platform::FileSystem* fs = platform::FileSystem::Default();
  Claim claim;
  ASSERT_FALSE(readClaim(fs, Camera(dir, "a"), &claim));
  EXPECT_EQ(claim.owner, "");
  EXPECT_FALSE(claim.ours);

  ASSERT_FALSE(writeClaim(fs, Camera(dir, "a/")));
  EXPECT_EQ(platform::test_support::ReadFile(claimPath(Camera(dir, "a"))),
            dir.Path("a") + "\n");
  struct stat st;
  ASSERT_EQ(::stat(claimPath(Camera(dir, "a")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  Config copy = Camera(dir, "b");
  copy.webhookURL = " https://HOOKS.example/tavesk/ ";
  struct Case {
    Config cfg;
    bool ours;
  } const cases[] = {
      {Camera(dir, "a"), true},
      {Camera(dir, "link"), true},
      {copy, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.cfg.stateDir);
    ASSERT_FALSE(readClaim(fs, tc.cfg, &claim));
    EXPECT_EQ(claim.owner, dir.Path("a"));
    EXPECT_EQ(claim.ours, tc.ours);
  }
  // Another camera has a claim of its own.
  Config other = Camera(dir, "b");
  other.cameraID = "back-door";
  ASSERT_FALSE(readClaim(fs, other, &claim));
  EXPECT_EQ(claim.owner, "");
}

// A claim planted as a link or a FIFO is an error at once, never followed
// or waited on.
TEST(CameraClaim, OnlyARegularFileIsRead) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Path("claims").c_str(), 0770), 0);
  const Config cfg = Camera(dir, "a");
  platform::test_support::WriteFile(dir.Path("elsewhere"), "/srv/other\n");
  ASSERT_EQ(::symlink(dir.Path("elsewhere").c_str(), claimPath(cfg).c_str()), 0);
  Claim claim;
  EXPECT_TRUE(readClaim(platform::FileSystem::Default(), cfg, &claim));
  ASSERT_EQ(::unlink(claimPath(cfg).c_str()), 0);
  ASSERT_EQ(::mkfifo(claimPath(cfg).c_str(), 0600), 0);
  platform::Error err = readClaim(platform::FileSystem::Default(), cfg, &claim);
  EXPECT_EQ(err.message(), "read " + claimPath(cfg) + ": not a regular file");
  EXPECT_EQ(claim.owner, "");
}

// Only the requests that ask to take the camera over are answered at the
// start, each with its outcome before it goes.
TEST(CameraClaim, TakeOverRequestsAreAnsweredAndRemoved) {
  ScratchDir dir;
  platform::FileSystem* fs = platform::FileSystem::Default();
  for (const auto& [id, command] : {std::pair{"a1", "claim"},
                                    std::pair{"b2", "rewind"},
                                    std::pair{"c3", "claim"}}) {
    exporter::Request r;
    r.ID = id;
    r.Command = command;
    ASSERT_FALSE(exporter::SaveRequest(fs, dir.path(), r));
  }
  const std::vector<std::string> ids = takeOverRequests(fs, dir.path());
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "c3"}));
  ASSERT_FALSE(answerTakeOver(fs, dir.path(), ids, "taken over", 5));
  for (const std::string& id : ids) {
    exporter::Outcome o;
    bool found = false;
    ASSERT_FALSE(exporter::LoadOutcome(fs, dir.path(), id, &o, &found));
    EXPECT_TRUE(found);
    EXPECT_TRUE(o.OK);
    EXPECT_EQ(o.Text, "taken over");
  }
  EXPECT_TRUE(takeOverRequests(fs, dir.path()).empty());
  std::vector<exporter::Request> left;
  ASSERT_FALSE(exporter::ListRequests(fs, dir.path(), &left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "b2");
  EXPECT_TRUE(takeOverRequests(fs, dir.Path("missing")).empty());
}

}  // namespace
}  // namespace tavesk
