#include "instance_locks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/testing/scratch_dir.h"
#include "unit_status.h"

namespace tavesk {
namespace {

TEST(ComparableURL, SchemeAndHostCaseBlanksAndTrailingSlashes) {
  struct Case {
    const char* url;
    const char* want;
  };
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
  EXPECT_EQ(base[0].path.size(), std::string("/run/lock/tavesk/camera-.lock").size() + 64);

  Config same = Instance();
  same.omrikBaseURL = "HTTP://127.0.0.1:8080/";
  same.webhookURL = " https://HOOKS.example/tavesk ";
  same.eventType = " ";
  same.pollInterval = std::chrono::seconds(30);
  EXPECT_EQ(instanceLocks(same)[0].path, base[0].path);

  std::vector<Config> others(4, Instance());
  others[0].omrikBaseURL = "http://127.0.0.1:8081";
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
  ASSERT_EQ(::symlink(dir.Path("textfiles").c_str(), dir.Path("link").c_str()), 0);
  Config a = Instance();
  a.metricsFile = dir.Path("textfiles/cam.prom");
  Config b = Instance();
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

// The health, the deliveries and the last good poll, and the stuck event
// while there is one; a line feed from the recorder's event ID must not
// end the STATUS= of the notice.
TEST(UnitStatus, HealthDeliveredLastGoodPollAndTheStuckEvent) {
  auto figures = [](std::uint64_t delivered, std::int64_t lastGoodPollMS,
                    metrics::StuckEvent stuck) {
    metrics::Figures f;
    f.eventsDelivered = delivered;
    f.lastSuccessfulPollTimeMS = lastGoodPollMS;
    f.stuck = std::move(stuck);
    return f;
  };
  struct Case {
    std::string health;
    metrics::Figures now;
    std::string want;
  };
  const Case cases[] = {
      {"waiting for first delivery poll", figures(0, 0, {}),
       "waiting for first delivery poll; 0 delivered, no good poll yet"},
      {"webhook delivery active", figures(12, 1797540067999, {}),
       "webhook delivery active; 12 delivered, last good poll "
       "2026-12-17T20:41:07Z"},
      {"delivery failed; check support logs",
       figures(12, 1797540067999,
               {"front-door:evt-4712", 1797540127500, "status"}),
       "delivery failed; check support logs; 12 delivered, last good poll "
       "2026-12-17T20:41:07Z; stuck on front-door:evt-4712 since "
       "2026-12-17T20:42:07Z (status)"},
      {"delivery failed; check support logs",
       figures(0, 0, {"cam:a\nSTOPPING=1", 1797540127500, "request"}),
       "delivery failed; check support logs; 0 delivered, no good poll yet; "
       "stuck on cam:a\\x0aSTOPPING=1 since 2026-12-17T20:42:07Z (request)"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(unitStatus(tc.health, tc.now), tc.want);
  }
}

}  // namespace
}  // namespace tavesk
