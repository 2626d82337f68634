// tavesk end to end: the real binary against tavesk-sim and tavesk-receiver,
// each its own process on loopback, as an operator would run them. The test
// watches only what the outside can see: the receiver's ledger, the
// simulator's events, the cursor file, the log and the exit status.

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/test_peers.h"
#include "faults/peers.h"
#include "platform/testing/child_process.h"
#include "platform/testing/scratch_dir.h"
#include "platform/toolsupport/json_value.h"

namespace tools {
namespace {

using faults::Counts;
using faults::Delivered;
using faults::Escape;
using faults::Int;
using faults::Member;
using faults::ReceiverCounts;
using platform::test_support::ChildProcess;
using platform::test_support::Output;
using test_support::SimAndReceiver;

namespace fs = std::filesystem;
namespace json = platform::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::seconds;

constexpr char kToken[] = "e2e-token";
// Used byte for byte on both sides: a trimmed or re-encoded secret shows as
// bad signatures.
constexpr char kSecret[] = " s3cr\xE2\x82\xAC" "t ";
// Generous, so that a loaded machine passes and a hang still fails.
constexpr seconds kDeadline{90};

// Polls `done` until it holds or the deadline passes.
bool WaitFor(const std::function<bool()>& done) {
  return faults::WaitFor(done, kDeadline);
}

using platform::test_support::ReadFile;
using platform::test_support::ScratchDir;

bool GetJSON(const std::string& base, const std::string& target,
             json::Value* out, int* status = nullptr) {
  return faults::GetJSON(base, target, kToken, out, status);
}

// The delivery IDs the receiver accepted for `camera`, in arrival order.
std::vector<std::string> DeliveredFor(const std::string& receiver,
                                      const std::string& camera) {
  std::vector<std::string> all;
  std::vector<std::string> ids;
  if (!Delivered(receiver, &all)) return ids;
  const std::string prefix = camera + ":";
  for (const std::string& id : all) {
    if (id.compare(0, prefix.size(), prefix) == 0) ids.push_back(id);
  }
  return ids;
}

// How many events the simulator holds for `camera`; -1 before it has any.
std::int64_t SimCount(const std::string& sim, const std::string& camera) {
  json::Value v;
  if (!GetJSON(sim, "/debug/stats", &v)) return -1;
  const json::Value* events = Member(v, "events");
  return events != nullptr ? Int(*events, camera) : -1;
}

struct SimEvent {
  std::string id;
  std::int64_t time_ms = 0;
};

// Every event the simulator holds for `camera`, in its order, paged through
// the plugin API the way tavesk pages it. Injected 503s are asked again.
std::vector<SimEvent> SimEvents(const std::string& sim,
                                const std::string& camera) {
  std::vector<SimEvent> events;
  constexpr std::size_t kLimit = 500;
  const SteadyClock::time_point deadline = SteadyClock::now() + kDeadline;
  for (;;) {
    std::string target = "/api/plugin/events/" + Escape(camera) +
                         "?limit=" + std::to_string(kLimit);
    if (!events.empty()) {
      target += "&from=" + std::to_string(events.back().time_ms) +
                "&after_id=" + Escape(events.back().id);
    }
    json::Value page;
    int status = 0;
    if (!GetJSON(sim, target, &page, &status)) {
      if (status == 503 && SteadyClock::now() < deadline) continue;
      ADD_FAILURE() << "events query " << target << " answered " << status;
      return events;
    }
    for (const json::Value& ev : page.items()) {
      const json::Value* id = Member(ev, "id");
      events.push_back({id != nullptr ? id->text() : "", Int(ev, "time_ms")});
    }
    if (page.items().size() < kLimit) return events;
  }
}

std::vector<std::string> DeliveryIDs(const std::string& camera,
                                     const std::vector<SimEvent>& events) {
  std::vector<std::string> ids;
  for (const SimEvent& ev : events) ids.push_back(camera + ":" + ev.id);
  return ids;
}

// The lines of a log that are not the "poll" warning.
std::vector<std::string> OtherThanPollWarnings(const std::string& log) {
  std::vector<std::string> other;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" level=WARN msg=poll err=") == std::string::npos) {
      other.push_back(line);
    }
  }
  return other;
}

// One tavesk process for one camera, configured as the recorder would; its
// log (standard error) is appended to a file.
class Tavesk final {
 public:
  Tavesk(const std::string& sim, const std::string& hook, std::string camera,
         fs::path state_dir)
      : camera_(std::move(camera)),
        state_dir_(std::move(state_dir)),
        env_{"OMRIK_BASE_URL=" + sim,
             std::string("OMRIK_API_TOKEN=") + kToken,
             "WEBHOOK_URL=" + hook,
             std::string("WEBHOOK_SECRET=") + kSecret,
             "CAMERA_ID=" + camera_,
             "EVENT_TYPE=",
             "OMRIK_PLUGIN_STATE_DIR=" + state_dir_.string(),
             "POLL_SECONDS=1",
             // Reaches back over the simulator's preloaded events.
             "LOOKBACK_SECONDS=600"} {}
  Tavesk(const Tavesk&) = delete;
  Tavesk& operator=(const Tavesk&) = delete;

  // Starts a new process for the camera; its log goes to `log`.
  bool Start(const fs::path& log) {
    process_ = std::make_unique<ChildProcess>();
    platform::Error err =
        process_->Start({TAVESK_PATH}, {.env = env_, .err = Output::File(log)});
    if (err) ADD_FAILURE() << err.message();
    return !err;
  }

  // Sends SIGTERM and returns the exit status, or -1 when it did not end.
  int Stop() {
    if (process_ == nullptr) return -1;
    process_->Signal(SIGTERM);
    return process_->Wait(seconds(30));
  }

  const fs::path& state_dir() const { return state_dir_; }

 private:
  const std::string camera_;
  const fs::path state_dir_;
  const std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> process_;
};

// A scratch directory, a simulator and a receiver for each test.
class EndToEndTest : public ::testing::Test {
 protected:
  // Starts the simulator and the receiver with these flags beyond the ones
  // every test gives them.
  void StartPeers(const std::vector<std::string>& sim_flags,
                  const std::vector<std::string>& receiver_flags) {
    ASSERT_FALSE(dir_.path().empty());
    peers_ = std::make_unique<SimAndReceiver>(
        SimAndReceiver::Options{.sim_path = TAVESK_SIM_PATH,
                                .receiver_path = TAVESK_RECEIVER_PATH,
                                .token = kToken,
                                .secret = kSecret,
                                .sim_flags = sim_flags,
                                .receiver_flags = receiver_flags});
    ASSERT_TRUE(peers_->started());
  }

  ScratchDir dir_;
  const fs::path root_ = dir_.path();
  std::unique_ptr<SimAndReceiver> peers_;
};

// Several thousand events, bursts of five in one millisecond and text that
// needs escaping everywhere, delivered by one process and, after a SIGTERM,
// by a second one that resumes from the cursor file.
TEST_F(EndToEndTest, EveryEventOnceInOrderAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(
      StartPeers({"--preload", "3000", "--burst", "5", "--fancy"}, {}));
  const fs::path& root = root_;
  const std::string& sim = peers_->sim();
  const std::string& hook = peers_->hook();
  const std::string& receiver = peers_->receiver();
  const std::string camera = "Einfahrt Süd/2 \"A&B\"";

  Tavesk tavesk(sim, hook, camera, root / "state");
  ASSERT_TRUE(tavesk.Start(root / "first.log"));
  // A cycle delivers at most ten pages of a hundred; halfway through the
  // second one, the signal lands inside a cycle rather than between two.
  ASSERT_TRUE(WaitFor([&] { return Counts(receiver).accepted >= 1500; }));
  ASSERT_EQ(tavesk.Stop(), 0);

  const std::vector<SimEvent> events = SimEvents(sim, camera);
  ASSERT_EQ(events.size(), 3000u);
  const std::vector<std::string> want = DeliveryIDs(camera, events);
  const std::int64_t before = Counts(receiver).accepted;
  ASSERT_LT(before, 3000) << "all delivered before the restart";

  // The saved position is the newest event that tavesk saw accepted.
  json::Value cursor;
  ASSERT_FALSE(
      json::Parse(ReadFile(tavesk.state_dir() / "cursor.json"), &cursor));
  const json::Value* seen = Member(cursor, "seen_ids");
  ASSERT_TRUE(seen != nullptr && !seen->items().empty());
  std::int64_t saved = 0;
  while (saved < before && events[saved].id != seen->items().back().text()) {
    ++saved;
  }
  ASSERT_LT(saved, before) << "the cursor names an event never delivered";
  EXPECT_EQ(Int(cursor, "from_ms"), events[saved].time_ms);
  ++saved;
  // A post cut short by the signal may have reached the receiver without
  // its answer reaching tavesk: that one event is delivered again, the
  // at-least-once promise. Nothing else may be.
  const std::int64_t in_flight = before - saved;
  EXPECT_TRUE(in_flight == 0 || in_flight == 1) << in_flight;

  ASSERT_TRUE(tavesk.Start(root / "second.log"));
  ASSERT_TRUE(WaitFor([&] { return Counts(receiver).accepted >= 3000; }));
  EXPECT_EQ(DeliveredFor(receiver, camera), want);
  const ReceiverCounts c = Counts(receiver);
  EXPECT_EQ(c.accepted, 3000);
  EXPECT_EQ(c.duplicates, in_flight);
  EXPECT_EQ(c.received, c.accepted + c.duplicates);
  EXPECT_EQ(c.bad_signatures, 0);
  EXPECT_EQ(c.bad_requests, 0);
  EXPECT_EQ(c.out_of_order, 0);
  // A healthy process is silent; the first one may have reported the poll
  // that its signal cut short.
  EXPECT_EQ(ReadFile(root / "second.log"), "");
  EXPECT_EQ(tavesk.Stop(), 0);
  const std::string first_log = ReadFile(root / "first.log");
  EXPECT_TRUE(OtherThanPollWarnings(first_log).empty()) << first_log;
  EXPECT_LE(std::count(first_log.begin(), first_log.end(), '\n'), 1)
      << first_log;

  json::Value stats;
  ASSERT_TRUE(GetJSON(sim, "/debug/stats", &stats));
  EXPECT_EQ(Int(stats, "unauthorized"), 0);
  EXPECT_EQ(Int(stats, "bad_requests"), 0);
  EXPECT_GE(Int(stats, "heartbeats"), 2);
}

// Two cameras, preloaded and live events, a receiver that fails some
// deliveries and a recorder that fails some queries: every event still
// arrives, once, in the recorder's order for its camera.
TEST_F(EndToEndTest, InjectedFailuresLoseRepeatAndReorderNothing) {
  ASSERT_NO_FATAL_FAILURE(StartPeers(
      {"--preload", "100", "--burst", "5", "--rate", "10", "--fancy",
       "--fail-rate", "0.2", "--seed", "7"},
      {"--fail-rate", "0.05", "--seed", "11"}));
  const fs::path& root = root_;
  const std::string& sim = peers_->sim();
  const std::string& hook = peers_->hook();
  const std::string& receiver = peers_->receiver();

  const std::vector<std::string> cameras = {"north", "süd/tor 2"};
  std::vector<std::unique_ptr<Tavesk>> processes;
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const std::string n = std::to_string(i);
    processes.push_back(std::make_unique<Tavesk>(sim, hook, cameras[i],
                                                 root / ("state" + n)));
    ASSERT_TRUE(processes.back()->Start(root / ("tavesk" + n + ".log")));
  }

  // Let live events join the preloaded ones, then wait until everything
  // the recorder held at that point has arrived.
  for (const std::string& camera : cameras) {
    ASSERT_TRUE(WaitFor([&] { return SimCount(sim, camera) >= 150; }))
        << camera;
  }
  for (const std::string& camera : cameras) {
    const std::size_t held = SimEvents(sim, camera).size();
    ASSERT_TRUE(WaitFor(
        [&] { return DeliveredFor(receiver, camera).size() >= held; }))
        << camera << ": " << DeliveredFor(receiver, camera).size() << " of "
        << held;
  }
  std::string logs;
  for (std::size_t i = 0; i < processes.size(); ++i) {
    EXPECT_EQ(processes[i]->Stop(), 0) << cameras[i];
    logs += ReadFile(root / ("tavesk" + std::to_string(i) + ".log"));
  }

  for (const std::string& camera : cameras) {
    const std::vector<std::string> delivered = DeliveredFor(receiver, camera);
    std::vector<std::string> want = DeliveryIDs(camera, SimEvents(sim, camera));
    ASSERT_LE(delivered.size(), want.size()) << camera;
    want.resize(delivered.size());
    EXPECT_EQ(delivered, want) << camera;
  }
  const ReceiverCounts c = Counts(receiver);
  // An injected failure is not accepted, so offering it again is not a
  // duplicate.
  EXPECT_EQ(c.duplicates, 0);
  EXPECT_EQ(c.out_of_order, 0);
  EXPECT_EQ(c.bad_signatures, 0);
  EXPECT_EQ(c.bad_requests, 0);
  EXPECT_GT(c.injected_failures, 0);
  EXPECT_EQ(c.received, c.accepted + c.injected_failures);

  json::Value stats;
  ASSERT_TRUE(GetJSON(sim, "/debug/stats", &stats));
  EXPECT_GT(Int(stats, "injected_failures"), 0);
  EXPECT_EQ(Int(stats, "unauthorized"), 0);
  EXPECT_EQ(Int(stats, "bad_requests"), 0);
  // Both kinds of failure were reported, and nothing else was.
  EXPECT_TRUE(OtherThanPollWarnings(logs).empty()) << logs;
  EXPECT_NE(logs.find("post webhook: HTTP 500"), std::string::npos) << logs;
  EXPECT_NE(logs.find("HTTP 503"), std::string::npos) << logs;
}

}  // namespace
}  // namespace tools
