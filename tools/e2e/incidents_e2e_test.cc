// The incidents an operator meets, end to end: the real tavesk and
// tavesk-ctl against tavesk-sim and tavesk-receiver, each its own process
// on loopback, the secrets given to tavesk only as files and tavesk-ctl
// given none. A camera stuck on one event the webhook never takes, a
// webhook that refuses everything for a while, a replay after a receiver
// lost data, and a recorder that publishes events late.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/test_peers.h"
#include "faults/peers.h"
#include "platform/clock.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scratch_dir.h"
#include "platform/toolsupport/json_value.h"

namespace tools {
namespace {

using faults::Counts;
using faults::Escape;
using faults::Int;
using faults::Member;
using platform::test_support::ChildProcess;
using platform::test_support::Output;
using platform::test_support::ScratchDir;
using test_support::SimAndReceiver;

namespace fs = std::filesystem;
namespace json = platform::json;
using std::chrono::seconds;

constexpr char kToken[] = "incident-token";
constexpr char kSecret[] = "incident secret";
constexpr seconds kDeadline{90};

bool WaitFor(const std::function<bool()>& done) {
  return faults::WaitFor(done, kDeadline);
}

std::string ReadFile(const fs::path& path) { return faults::ReadFile(path); }

// RFC 3339 UTC with milliseconds, as tavesk-ctl prints times.
std::string TimeText(std::int64_t ms) { return platform::FormatUTC(ms); }

struct SimEvent {
  std::string id;
  std::int64_t time_ms = 0;
};

// The events the simulator lets a query see for `camera` now, in order.
std::vector<SimEvent> SimEvents(const std::string& sim, const std::string& camera) {
  std::vector<SimEvent> events;
  json::Value page;
  if (!faults::GetJSON(sim, "/api/plugin/events/" + Escape(camera) + "?limit=500",
                       kToken, &page)) {
    ADD_FAILURE() << "events query failed";
    return events;
  }
  for (const json::Value& ev : page.items()) {
    events.push_back({Member(ev, "id")->text(), Int(ev, "time_ms")});
  }
  return events;
}

std::vector<std::string> IDs(const std::string& camera,
                             const std::vector<SimEvent>& events) {
  std::vector<std::string> ids;
  for (const SimEvent& ev : events) ids.push_back(camera + ":" + ev.id);
  return ids;
}

// The receiver's list at `target` (deliveries or arrivals) for `camera`.
std::vector<std::string> Listed(const std::string& receiver,
                                const std::string& target,
                                const std::string& camera) {
  std::vector<std::string> ids;
  json::Value list;
  if (!faults::GetJSON(receiver, target, "", &list)) return ids;
  for (const json::Value& id : list.items()) {
    if (id.text().rfind(camera + ":", 0) == 0) ids.push_back(id.text());
  }
  return ids;
}

std::size_t CountLines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(part) != std::string::npos) ++n;
  }
  return n;
}

// A simulator, a receiver and the settings of one camera on them.
class Incident {
 public:
  Incident(const std::vector<std::string>& sim_flags,
           const std::vector<std::string>& receiver_flags)
      : root_(dir_.path()),
        peers_({.sim_path = TAVESK_SIM_PATH,
                .receiver_path = TAVESK_RECEIVER_PATH,
                .token = kToken,
                .secret = kSecret,
                .sim_flags = sim_flags,
                .receiver_flags = receiver_flags}) {}

  const std::string& sim() const { return peers_.sim(); }
  const std::string& receiver() const { return peers_.receiver(); }
  fs::path StateDir(const std::string& camera) const { return root_ / camera; }

  // The camera's settings, its secrets in files as systemd credentials
  // hand them over.
  std::vector<std::string> Settings(const std::string& camera) const {
    return {"OMRIK_BASE_URL=" + peers_.sim(),
            "OMRIK_API_TOKEN_FILE=" + Secret("token", kToken).string(),
            "WEBHOOK_URL=" + peers_.hook(),
            "WEBHOOK_SECRET_FILE=" + Secret("secret", kSecret).string(),
            "CAMERA_ID=" + camera,
            "POLL_SECONDS=1",
            "LOOKBACK_SECONDS=600"};
  }

  std::unique_ptr<faults::TaveskProcess> Tavesk(
      const std::string& camera, std::vector<std::string> extra = {}) const {
    std::vector<std::string> env = Settings(camera);
    env.push_back("OMRIK_PLUGIN_STATE_DIR=" + StateDir(camera).string());
    // The box-wide locks of this test's own, away from other runs' cameras.
    env.push_back("LOCK_DIR=" + (root_ / "locks").string());
    env.insert(env.begin(), extra.begin(), extra.end());
    return std::make_unique<faults::TaveskProcess>(TAVESK_PATH, env);
  }

  fs::path Log(const std::string& name) const { return root_ / (name + ".log"); }

  // The camera has carried out every request left for it.
  bool NoRequestWaits(const std::string& camera) const {
    for (const auto& entry : fs::directory_iterator(StateDir(camera))) {
      if (entry.path().filename().string().starts_with("request-")) return false;
    }
    return true;
  }

  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };
  // tavesk-ctl on the camera's state directory, with no settings in its
  // environment.
  Run Ctl(const std::string& camera, std::vector<std::string> args) const {
    std::vector<std::string> argv = {TAVESK_CTL_PATH, "--state-dir",
                                     StateDir(camera).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path err = root_ / "ctl.err";
    ChildProcess child;
    Run run;
    if (platform::Error e = child.Start(
            argv, {.env = {}, .exact_env = true, .out = Output::Pipe(),
                   .err = Output::File(err)})) {
      ADD_FAILURE() << e.message();
      return run;
    }
    EXPECT_TRUE(child.ReadToEnd(&run.out, kDeadline));
    run.status = child.Wait(kDeadline);
    run.err = ReadFile(err);
    fs::remove(err);
    return run;
  }

 private:
  fs::path Secret(const std::string& name, const std::string& value) const {
    const fs::path path = root_ / name;
    std::ofstream(path) << value << "\n";
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  ScratchDir dir_;
  const fs::path root_;
  SimAndReceiver peers_;
};

// One event that the receiver refuses with 400 for good: the camera parks
// it at its third refusal and delivers every other event in order; once
// the receiver is mended, tavesk-ctl has the running camera redeliver it,
// signed with the camera's own secret.
TEST(IncidentTest, AnEventRefusedForGoodIsParkedAndRedeliveredLater) {
  const std::string camera = "stuck";
  Incident in({"--preload", "200", "--preload-span-ms", "20000"},
              {"--refuse-id", camera + ":ev-50"});
  auto tavesk = in.Tavesk(camera, {"PARK_AFTER_FAILURES=3"});
  ASSERT_FALSE(tavesk->Start(in.Log("tavesk")));
  const fs::path parked = in.StateDir(camera) / "parked.jsonl";
  ASSERT_TRUE(WaitFor([&] { return Counts(in.receiver()).accepted >= 199; }));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(parked).find(":ev-50") != std::string::npos; }));

  const std::vector<SimEvent> events = SimEvents(in.sim(), camera);
  ASSERT_EQ(events.size(), 200u);
  std::vector<std::string> want = IDs(camera, events);
  want.erase(want.begin() + 49);
  EXPECT_EQ(Listed(in.receiver(), "/debug/arrivals", camera), want);

  // Parked at its third refused cycle, with the body as it was sent.
  json::Value line;
  ASSERT_FALSE(json::Parse(ReadFile(parked), &line));
  EXPECT_EQ(Member(line, "delivery_id")->text(), camera + ":ev-50");
  EXPECT_EQ(Int(line, "attempts"), 3);
  EXPECT_EQ(Int(line, "time_ms"), events[49].time_ms);
  EXPECT_EQ(Member(line, "last_error")->text(), "post webhook: HTTP 400");
  EXPECT_NE(Member(line, "body")->text().find("\"delivery_id\":\"stuck:ev-50\""),
            std::string::npos);

  const Incident::Run list = in.Ctl(camera, {"parked"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("  stuck:ev-50  attempts=3  post webhook: HTTP 400\n"),
            std::string::npos) << list.out;

  // Still refused: the first failure stops, the list stays. The env file a
  // 1.2.0 script gives is accepted and not needed.
  Incident::Run again = in.Ctl(camera, {"redeliver", "--env", "/nonexistent.env"});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_NE(again.err.find("redeliver stuck:ev-50: post webhook: HTTP 400; 1 "
                           "events stay parked"),
            std::string::npos) << again.err;
  EXPECT_NE(again.err.find("--env is no longer needed"), std::string::npos) << again.err;

  httplib::Client receiver(in.receiver());
  ASSERT_TRUE(receiver.Post("/debug/mend", "", "text/plain"));
  again = in.Ctl(camera, {"redeliver"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "redelivered stuck:ev-50\n");
  EXPECT_EQ(in.Ctl(camera, {"parked"}).out, "");
  ASSERT_EQ(tavesk->Wait(std::chrono::milliseconds(0)), -1) << "still running";
  tavesk->Signal(SIGTERM);
  ASSERT_EQ(tavesk->Wait(kDeadline), 0);

  const faults::ReceiverCounts c = Counts(in.receiver());
  EXPECT_EQ(c.accepted, 200);
  EXPECT_EQ(c.duplicates, 0);
  EXPECT_EQ(c.bad_signatures, 0);
  EXPECT_EQ(Listed(in.receiver(), "/debug/deliveries", camera).back(), camera + ":ev-50");
  const std::string log = ReadFile(in.Log("tavesk"));
  EXPECT_EQ(CountLines(log, " level=WARN msg=park err=\"stuck:ev-50 after 3 refused "
                            "deliveries: post webhook: HTTP 400\""), 1u) << log;
  EXPECT_EQ(CountLines(log, " level=WARN msg=poll err=\"post webhook: HTTP 400\""), 2u)
      << log;
}

// Without parking, the operator moves a running camera on with one
// command: skip parks the event it is stuck on, and it goes on after it.
TEST(IncidentTest, SkipParksTheEventTheCameraIsStuckOn) {
  const std::string camera = "skipped";
  Incident in({"--preload", "10", "--preload-span-ms", "10000"},
              {"--refuse-id", camera + ":ev-5"});
  auto tavesk = in.Tavesk(camera);
  ASSERT_FALSE(tavesk->Start(in.Log("tavesk")));
  ASSERT_TRUE(WaitFor([&] {
    return CountLines(ReadFile(in.Log("tavesk")), "post webhook: HTTP 400") >= 2;
  }));
  const std::vector<SimEvent> events = SimEvents(in.sim(), camera);
  ASSERT_EQ(events.size(), 10u);
  std::vector<std::string> want = IDs(camera, events);
  EXPECT_EQ(Listed(in.receiver(), "/debug/arrivals", camera),
            std::vector<std::string>(want.begin(), want.begin() + 4));
  // Where the operator looks first, the event is named.
  ASSERT_TRUE(WaitFor([&] {
    return in.Ctl(camera, {"show"}).out.find("stuck on: skipped:ev-5 since ") !=
           std::string::npos;
  }));

  const Incident::Run skip = in.Ctl(camera, {"skip"});
  ASSERT_EQ(skip.status, 0) << skip.err;
  EXPECT_EQ(skip.out, "parked skipped:ev-5 of " + TimeText(events[4].time_ms) +
                          "; the camera goes on after it\n");
  EXPECT_NE(in.Ctl(camera, {"parked"}).out.find("  skipped:ev-5  attempts=0  skipped by tavesk-ctl\n"),
            std::string::npos);
  ASSERT_TRUE(WaitFor([&] { return Counts(in.receiver()).accepted >= 9; }));
  // The cycle that went on ends with nothing stuck.
  Incident::Run show;
  EXPECT_TRUE(WaitFor([&] {
    show = in.Ctl(camera, {"show"});
    return show.out.find("stuck on:") == std::string::npos;
  })) << show.out;
  EXPECT_NE(show.out.find(": skip, done "), std::string::npos) << show.out;
  tavesk->Signal(SIGTERM);
  ASSERT_EQ(tavesk->Wait(kDeadline), 0);
  want.erase(want.begin() + 4);
  EXPECT_EQ(Listed(in.receiver(), "/debug/arrivals", camera), want);
  EXPECT_EQ(Counts(in.receiver()).bad_signatures, 0);
}

// A webhook that refuses everything, like one with the wrong secret, parks
// nothing however long it lasts; once it accepts, every event arrives in
// order.
TEST(IncidentTest, AWebhookRefusingEverythingParksNothing) {
  // From the third cycle on each one sends two requests, the due event and
  // the next: 18 refusals end between two cycles (the tenth and the
  // eleventh), 17 inside one.
  for (const char* refusals : {"18", "17"}) {
  SCOPED_TRACE(refusals);
  const std::string camera = "refusing";
  Incident in({"--preload", "20"}, {"--unauthorized-first", refusals});
  auto tavesk = in.Tavesk(camera, {"PARK_AFTER_FAILURES=3"});
  ASSERT_FALSE(tavesk->Start(in.Log("tavesk")));
  ASSERT_TRUE(WaitFor([&] { return Counts(in.receiver()).accepted >= 20; }));
  tavesk->Signal(SIGTERM);
  ASSERT_EQ(tavesk->Wait(kDeadline), 0);

  // In order, but for one pair: when the webhook begins to accept between
  // an event due for parking and the next one, which proves the webhook,
  // the due event goes out right after it.
  const std::vector<std::string> want = IDs(camera, SimEvents(in.sim(), camera));
  std::vector<std::string> got = Listed(in.receiver(), "/debug/arrivals", camera);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    if (got[i] != want[i]) {
      std::swap(got[i], got[i + 1]);
      break;
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(fs::exists(in.StateDir(camera) / "parked.jsonl"));
  const std::string log = ReadFile(in.Log("tavesk"));
  EXPECT_EQ(log.find("msg=park "), std::string::npos) << log;
  // Nine or ten cycles refused: two with one request, the rest with two.
  EXPECT_GE(CountLines(log, "msg=poll err=\"post webhook: HTTP 401\""), 9u) << log;
  }
}

// A receiver lost data: tavesk-ctl rewinds the running camera to the time
// of event 40, and it delivers events 40 to 100 again, in order, under
// their delivery IDs. Asked of a stopped camera, the same rewind waits for
// its next start.
TEST(IncidentTest, RewindReplaysFromATimeRunningOrStopped) {
  const std::string camera = "replay";
  Incident in({"--preload", "100", "--preload-span-ms", "20000"}, {});
  auto tavesk = in.Tavesk(camera);
  ASSERT_FALSE(tavesk->Start(in.Log("first")));
  ASSERT_TRUE(WaitFor([&] { return Counts(in.receiver()).accepted >= 100; }));
  const std::vector<SimEvent> events = SimEvents(in.sim(), camera);
  ASSERT_EQ(events.size(), 100u);
  const fs::path cursor = in.StateDir(camera) / "cursor.json";
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(cursor).find("\"ev-100\"") != std::string::npos;
  }));
  const Incident::Run running = in.Ctl(camera, {"show"});
  EXPECT_EQ(running.status, 0) << running.err;
  EXPECT_NE(running.out.find("process: running"), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("delivered at that time: ev-100\n"), std::string::npos)
      << running.out;

  const std::string to = std::to_string(events[39].time_ms / 1000) + "." +
                         std::to_string(1000 + events[39].time_ms % 1000).substr(1);
  const Incident::Run rewound = in.Ctl(camera, {"rewind", "--to", to});
  ASSERT_EQ(rewound.status, 0) << rewound.err;
  EXPECT_EQ(rewound.out, "position: " + TimeText(events[39].time_ms) + " (" +
                             std::to_string(events[39].time_ms) +
                             " ms); the camera delivers every event from then "
                             "on again\n");
  ASSERT_TRUE(WaitFor([&] { return Counts(in.receiver()).duplicates >= 61; }));
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(cursor).find("\"ev-100\"") != std::string::npos;
  }));
  // Forward only when asked in so many words.
  const std::string later = std::to_string(events[99].time_ms / 1000 + 10);
  const Incident::Run forward = in.Ctl(camera, {"rewind", "--to", later});
  EXPECT_EQ(forward.status, 1);
  EXPECT_NE(forward.err.find("add --skip-forward"), std::string::npos) << forward.err;
  tavesk->Signal(SIGTERM);
  ASSERT_EQ(tavesk->Wait(kDeadline), 0);

  // Stopped: the request waits, and root leaves it as the unit's dynamic
  // user would.
  const bool root = ::geteuid() == 0;
  if (root) {
    for (const auto& entry : fs::directory_iterator(in.StateDir(camera))) {
      ASSERT_EQ(::chown(entry.path().c_str(), 4321, 4321), 0);
    }
    ASSERT_EQ(::chown(in.StateDir(camera).c_str(), 4321, 4321), 0);
  }
  const Incident::Run queued = in.Ctl(camera, {"rewind", "--to", to});
  EXPECT_EQ(queued.status, 3) << queued.err;
  EXPECT_NE(queued.err.find(") queued: no tavesk runs on "), std::string::npos)
      << queued.err;
  if (root) {
    for (const auto& entry : fs::directory_iterator(in.StateDir(camera))) {
      struct stat st;
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4321u) << entry.path();
      EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
    }
  }
  ASSERT_FALSE(tavesk->Start(in.Log("second")));
  ASSERT_TRUE(WaitFor([&] { return Counts(in.receiver()).duplicates >= 122; }));
  ASSERT_TRUE(WaitFor([&] { return in.NoRequestWaits(camera); }));
  tavesk->Signal(SIGTERM);
  ASSERT_EQ(tavesk->Wait(kDeadline), 0);
  std::vector<std::string> want = IDs(camera, events);
  std::vector<std::string> replay(want.begin() + 39, want.end());
  want.insert(want.end(), replay.begin(), replay.end());
  want.insert(want.end(), replay.begin(), replay.end());
  EXPECT_EQ(Listed(in.receiver(), "/debug/arrivals", camera), want);
  EXPECT_EQ(Counts(in.receiver()).duplicates, 122);
  EXPECT_EQ(ReadFile(in.Log("first")), "");
  EXPECT_EQ(ReadFile(in.Log("second")), "");
}

// A recorder that publishes one event in ten 2 s late, stamped with its
// own time: without a settle window the cursor has passed those events
// before they appear, and they are never delivered; with SETTLE_SECONDS=3
// every one is, in order.
TEST(IncidentTest, LateEventsAreLostWithoutASettleWindowAndKeptWithOne) {
  Incident in({"--rate", "20", "--live", "101", "--late-every", "10",
               "--late-ms", "2000"},
              {});
  auto plain = in.Tavesk("plain");
  auto settled = in.Tavesk("settled", {"SETTLE_SECONDS=3"});
  ASSERT_FALSE(plain->Start(in.Log("plain")));
  ASSERT_FALSE(settled->Start(in.Log("settled")));
  for (const char* camera : {"plain", "settled"}) {
    ASSERT_TRUE(WaitFor([&] { return SimEvents(in.sim(), camera).size() == 101; }))
        << camera;
  }
  // ev-101 is not late: once it is delivered, the cursor is past every
  // event that can still arrive.
  for (const char* camera : {"plain", "settled"}) {
    ASSERT_TRUE(WaitFor([&] {
      std::vector<std::string> got = Listed(in.receiver(), "/debug/arrivals", camera);
      return !got.empty() && got.back() == std::string(camera) + ":ev-101";
    })) << camera;
  }
  plain->Signal(SIGTERM);
  settled->Signal(SIGTERM);
  EXPECT_EQ(plain->Wait(kDeadline), 0);
  EXPECT_EQ(settled->Wait(kDeadline), 0);

  const std::vector<std::string> lost_plain_ids = [&] {
    std::vector<std::string> all = IDs("plain", SimEvents(in.sim(), "plain"));
    std::vector<std::string> got = Listed(in.receiver(), "/debug/arrivals", "plain");
    std::vector<std::string> lost;
    for (const std::string& id : all) {
      if (std::find(got.begin(), got.end(), id) == got.end()) lost.push_back(id);
    }
    return lost;
  }();
  RecordProperty("lost_without_window", static_cast<int>(lost_plain_ids.size()));
  EXPECT_GE(lost_plain_ids.size(), 5u);
  for (const std::string& id : lost_plain_ids) {
    EXPECT_EQ(id.back(), '0') << id << " was not published late";
  }
  EXPECT_EQ(Listed(in.receiver(), "/debug/arrivals", "settled"),
            IDs("settled", SimEvents(in.sim(), "settled")));
  const faults::ReceiverCounts c = Counts(in.receiver());
  EXPECT_EQ(c.duplicates, 0);
  EXPECT_EQ(c.out_of_order, 0);
  EXPECT_EQ(ReadFile(in.Log("settled")), "");
}

}  // namespace
}  // namespace tools
