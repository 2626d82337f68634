/*
 * Checks which settings share a lock file and which do not, by comparing the paths built from
 * small changes to one base Config. The lock directory is never touched; only the metrics test
 * makes a directory and a link, in a scratch directory, because the link has to be resolved on a
 * real file system.
 */
#include "instance_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"

namespace tavesk {
namespace {

TEST(ComparableURL, SchemeAndHostCaseBlanksAndTrailingSlashes) {
  struct Case {
    const char* url;
    const char* want;
  };
  // Covers a port, doubled trailing slashes, a slash inside a query that must stay, and text
  // without a scheme, which still loses its last slash.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {" HTTP://Recorder.Local:8080/ ", "http://recorder.local:8080"},
      {"https://Hooks.Example/Path/To//", "https://hooks.example/Path/To"},
      {"https://hooks.example/hook/?Token=A", "https://hooks.example/hook?Token=A"},
      {"https://HOOKS.example?x=/", "https://hooks.example?x=/"},
      {"not a url/", "not a url"},
  };
  for (const Case& tc : cases) EXPECT_EQ(comparableURL(tc.url), tc.want) << tc.url;
}

// Leaves metricsFile unset, so instanceLocks yields the camera lock alone.
Config Instance() {
  Config c;
  c.omrikBaseURL = "http://127.0.0.1:8080";
  c.cameraID = "front-door";
  c.webhookURL = "https://hooks.example/tavesk";
  c.lockDir = "/run/lock/tavesk";
  return c;
}

// Two settings files that would forward the same events share the camera
// lock; any difference that makes them forward other events, or to another
// place, gives another lock. No URL shows in a name.
TEST(InstanceLocks, SameCameraSameLockOtherwiseNot) {
  const std::vector<InstanceLock> base = instanceLocks(Instance());
  ASSERT_EQ(base.size(), 1u);
  EXPECT_EQ(base[0].msg, std::string("lock camera"));
  EXPECT_EQ(base[0].what, "camera front-door from the same recorder to the same webhook");
  EXPECT_EQ(base[0].path.rfind("/run/lock/tavesk/camera-", 0), 0u) << base[0].path;
  // A SHA-256 is 32 bytes, written as 64 hex digits.
  EXPECT_EQ(base[0].path.size(), std::string("/run/lock/tavesk/camera-.lock").size() + 64);

  Config same = Instance();
  same.omrikBaseURL = "HTTP://127.0.0.1:8080/";
  same.webhookURL = " https://HOOKS.example/tavesk ";
  // A blank event type trims to empty and so counts as none.
  same.eventType = " ";
  // The poll interval is not part of the key, so it must not change the name.
  same.pollInterval = std::chrono::seconds(30);
  EXPECT_EQ(instanceLocks(same)[0].path, base[0].path);

  std::vector<Config> others(4, Instance());
  others[0].omrikBaseURL = "http://127.0.0.1:8081";
  // Differs only in case, which counts in an ID though not in a host.
  others[1].cameraID = "Front-door";
  others[2].webhookURL = "https://hooks.example/tavesk2";
  others[3].eventType = "motion";
  for (const Config& other : others) {
    EXPECT_NE(instanceLocks(other)[0].path, base[0].path) << other.cameraID;
  }
  EXPECT_EQ(instanceLocks(others[3])[0].what,
            "camera front-door (motion) from the same recorder to the same webhook");
}

// The metrics file's lock follows the file, whatever camera writes it and
// however its directory is spelled.
TEST(InstanceLocks, MetricsFileLockFollowsTheRealFile) {
  platform::test_support::ScratchDir dir;
  ASSERT_EQ(::mkdir(dir.Path("textfiles").c_str(), 0755), 0);
  // Gives the directory a second spelling; cam.prom itself is never created, since only its
  // directory is resolved.
  ASSERT_EQ(::symlink(dir.Path("textfiles").c_str(), dir.Path("link").c_str()), 0);
  Config a = Instance();
  a.metricsFile = dir.Path("textfiles/cam.prom");
  Config b = Instance();
  // With another camera the camera locks differ, while the metrics locks must still collide.
  b.cameraID = "back-door";
  b.metricsFile = dir.Path("link/cam.prom");
  Config c = Instance();
  c.metricsFile = dir.Path("textfiles/other.prom");
  const std::vector<InstanceLock> la = instanceLocks(a), lb = instanceLocks(b),
                                  lc = instanceLocks(c);
  ASSERT_EQ(la.size(), 2u);
  EXPECT_EQ(la[1].msg, std::string("lock metrics file"));
  EXPECT_EQ(la[1].what, "metrics file " + a.metricsFile);
  EXPECT_EQ(la[1].path.rfind("/run/lock/tavesk/metrics-", 0), 0u);
  EXPECT_NE(la[0].path, lb[0].path);
  EXPECT_EQ(la[1].path, lb[1].path);
  EXPECT_NE(la[1].path, lc[1].path);
}

}  // namespace
}  // namespace tavesk
