/*
 * Checks the heartbeat loop and the single poll cycle end to end against a fake recorder, a fake
 * webhook, a fake clock and a log captured through a pipe. The heartbeat tests run the loop on a
 * second thread, move it on by advancing the fake clock, and must wait for a beat or a log line
 * before changing anything the next beat depends on. The poll tests call the cycle on the test's
 * own thread, so its results can be read as soon as it returns. Both groups judge a run by what
 * the fakes received, what was logged, the delivery health and the counted figures.
 */
#include "service.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "health.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fs_wrapper.h"
#include "platform/testing/raw_listener.h"
#include "testing_exporter.h"

namespace tavesk {
namespace {

using test_support::CursorText;
using test_support::FakeEvent;
using test_support::HeartbeatBody;
using test_support::LogRecord;
using platform::Context;
using platform::Error;
using platform::ErrorKind;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The detail a new DeliveryHealth reports, together with ready = true, until something calls Set.
constexpr char kWaiting[] = "waiting for first delivery poll";

// Compares level, message and error text exactly; a record's time plays no part.
MATCHER_P3(Record, level, msg, err, "") {
  return arg.level == level && arg.msg == msg && arg.err == err;
}

// Runs runHeartbeatLoop on another thread. The loop gets its own copy of `ex_` but refers to the
// context, logger, health and figures held here, so these must outlive it. Set `beatTimeout_`
// before Start, because the loop's thread reads it without a lock.
class HeartbeatLoopTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::seconds kInterval{5};

  HeartbeatLoopTest() : log_(logs_.write_fd(), platform::Clock::Default()) {
    ex_.Client = &client_;
    ex_.OmrikBaseURL = recorder_.URL();
    ex_.OmrikToken = "tok";
    ex_.Clock = &clock_;
  }
  // A failed ASSERT leaves the test body with the loop still running. Stopping it here joins the
  // thread before the members it uses are destroyed.
  ~HeartbeatLoopTest() override { Stop(); }

  void Start() {
    std::tie(ctx_, cancel_) = platform::WithCancel(Context::Background());
    loop_ = std::async(std::launch::async, [this] {
      runHeartbeatLoop(ctx_, log_, ex_, *health_, kInterval, metrics_,
                       beatTimeout_);
    });
  }
  // Cancels the loop's context; true when the loop returned within `bound`.
  bool Stop(std::chrono::steady_clock::duration bound = test_support::kWaitBound) {
    // Makes a second Stop harmless: the destructor calls it again after a test has already stopped
    // the loop and cleared `loop_`.
    if (!loop_.valid()) return true;
    cancel_();
    bool returned = loop_.wait_for(bound) == std::future_status::ready;
    // Waits without a bound even when the loop was late. The lateness is reported through the
    // return value, and no thread is left using the fixture.
    loop_.wait();
    loop_ = {};
    return returned;
  }

  // Deadlines run on the real clock: a test that waits one out shortens it.
  std::chrono::steady_clock::duration beatTimeout_ = kHeartbeatTimeout;
  test_support::FakeRecorder recorder_;
  // Declared before `log_`, which is constructed with this pipe's descriptor; members are built in
  // the order they are declared.
  test_support::PipeCapture logs_;
  platform::Logger log_;
  platform::Client client_;
  exporter::Exporter ex_;
  std::unique_ptr<DeliveryHealth> health_ = std::make_unique<DeliveryHealth>();
  // Not the epoch: a time of 0 is what the figures hold before any beat.
  platform::test_support::FakeClock clock_{std::chrono::system_clock::time_point(
      std::chrono::milliseconds(1'797'422'400'000))};
  metrics::Metrics metrics_{&clock_};
  Context ctx_ = Context::Background();
  std::function<void()> cancel_;
  std::future<void> loop_;
};

TEST_F(HeartbeatLoopTest, BeatsAtOnceThenOnEachTickWithTheCurrentHealth) {
  Start();
  // Waiting for the beat before calling Set makes sure the first beat carried the initial health.
  // The same order holds for the second: one beat at once and two advances of `kInterval` give
  // exactly three beats.
  ASSERT_TRUE(recorder_.WaitForHeartbeats(1));
  health_->Set(false, kHealthFailed);
  clock_.Advance(kInterval);
  ASSERT_TRUE(recorder_.WaitForHeartbeats(2));
  health_->Set(true, kHealthActive);
  clock_.Advance(kInterval);
  ASSERT_TRUE(recorder_.WaitForHeartbeats(3));
  ASSERT_TRUE(Stop());

  // Ready and waiting before the first poll; no beat without a tick, and
  // none at shutdown.
  EXPECT_THAT(recorder_.Heartbeats(),
              ElementsAre(HeartbeatBody(true, kWaiting),
                          HeartbeatBody(false, kHealthFailed),
                          HeartbeatBody(true, kHealthActive)));
  EXPECT_THAT(logs_.Records(), IsEmpty());
}

TEST_F(HeartbeatLoopTest, FailedBeatIsLoggedAndLeavesHealthAlone) {
  recorder_.SetHeartbeatStatus(503);
  Start();
  // Waits for the log line rather than for the beat to arrive, since the line is written only
  // after the refusal has come back to the loop.
  ASSERT_TRUE(logs_.WaitForLines(1));
  // Nothing is retried before the next tick; that tick beats again.
  clock_.Advance(kInterval);
  ASSERT_TRUE(logs_.WaitForLines(2));
  ASSERT_TRUE(Stop());

  EXPECT_EQ(recorder_.Heartbeats().size(), 2u);
  EXPECT_THAT(logs_.Records(),
              ElementsAre(Record("WARN", "heartbeat", "post heartbeat: HTTP 503"),
                          Record("WARN", "heartbeat", "post heartbeat: HTTP 503")));
  // The loop only reads the health, so a beat that fails to get through does not make delivery
  // count as failed.
  EXPECT_EQ(health_->Snapshot(), std::make_pair(true, std::string(kWaiting)));
}

TEST_F(HeartbeatLoopTest, BeatsAreCountedWithTheReadinessTheyCarried) {
  recorder_.SetHeartbeatStatus(503);
  Start();
  // The first beat must have been refused before the status changes to 200, or it might be
  // accepted and the failure count would be 0.
  ASSERT_TRUE(logs_.WaitForLines(1));
  recorder_.SetHeartbeatStatus(200);
  health_->Set(false, kHealthFailed);
  clock_.Advance(kInterval);
  ASSERT_TRUE(recorder_.WaitForHeartbeats(2));
  ASSERT_TRUE(Stop());

  const metrics::Figures f = metrics_.Snapshot();
  EXPECT_EQ(f.heartbeats, 2u);
  EXPECT_EQ(f.heartbeatFailures, 1u);
  // Follows the readiness the last beat carried, not how the beat ended: the second beat was
  // accepted, yet it reported false.
  EXPECT_FALSE(f.healthy);
}

// When the recorder last took a beat is the time of that beat; a refused
// beat leaves it.
TEST_F(HeartbeatLoopTest, TheLastBeatTakenIsDated) {
  Start();
  const auto deadline =
      std::chrono::steady_clock::now() + test_support::kWaitBound;
  // The recorder sees a beat before HeartbeatDone counts it, so the test watches the figure
  // itself. The deadline keeps a loop that never beats from hanging the test; the comparison with
  // the clock then fails instead.
  while (metrics_.Snapshot().heartbeats == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  const std::int64_t taken = metrics_.Snapshot().lastHeartbeatAcceptedMS;
  EXPECT_EQ(taken, platform::UnixMS(clock_.WallNow()));
  recorder_.SetHeartbeatStatus(503);
  // Moves the clock five seconds on, so a refused beat that wrongly updated the time would show a
  // value other than `taken`.
  clock_.Advance(kInterval);
  ASSERT_TRUE(logs_.WaitForLines(1));
  ASSERT_TRUE(Stop());

  const metrics::Figures f = metrics_.Snapshot();
  EXPECT_EQ(f.heartbeats, 2u);
  EXPECT_EQ(f.heartbeatFailures, 1u);
  EXPECT_EQ(f.lastHeartbeatAcceptedMS, taken);
}

TEST_F(HeartbeatLoopTest, UnansweredBeatEndsAtItsDeadlineAndTheDueTickFollows) {
  beatTimeout_ = std::chrono::seconds(1);
  recorder_.HoldHeartbeats();
  Start();
  ASSERT_TRUE(recorder_.WaitForHeartbeats(1));
  // Taken after the beat was sent, so the measured span can be a little under the full second.
  // Requiring 500 ms still tells a deadline from a beat that failed at once.
  const auto in_flight = std::chrono::steady_clock::now();
  clock_.Advance(kInterval);  // a tick falls due while the beat hangs

  ASSERT_TRUE(logs_.WaitForLines(1));
  // The beat was sent a little before the recorder saw it.
  EXPECT_GE(std::chrono::steady_clock::now() - in_flight, beatTimeout_ / 2);
  std::vector<LogRecord> records = logs_.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "heartbeat");
  EXPECT_THAT(records[0].err, StartsWith("post heartbeat: "));
  // The beat's own deadline ended it while the loop's context was still live, which is why it
  // counts as a failure and is logged.
  EXPECT_THAT(records[0].err, EndsWith("context deadline exceeded"));

  // The held tick sends the next beat at once, without another Advance.
  ASSERT_TRUE(recorder_.WaitForHeartbeats(2));
  ASSERT_TRUE(Stop());
  // Stop cancels the second beat, and a beat ended by the loop's context leaves no record.
  EXPECT_EQ(logs_.Records().size(), 1u);
}

// The bound given to Stop is 2 s, because whole seconds divide as integers (5 / 2), against a beat
// deadline of 5 s.
TEST_F(HeartbeatLoopTest, ShutdownDuringBeatEndsLoopPromptlyWithoutRecord) {
  recorder_.HoldHeartbeats();
  Start();
  ASSERT_TRUE(recorder_.WaitForHeartbeats(1));
  // Well before the beat's own deadline, so only the cancellation can have
  // ended it.
  EXPECT_TRUE(Stop(kHeartbeatTimeout / 2));
  EXPECT_THAT(logs_.Records(), IsEmpty());
}

// The cursor starts at `kStartMS` and each cycle polls up to `kToMS`. The events used here, from
// 2'000 to 7'000 ms, lie between the two, so one cycle can reach them all.
constexpr std::int64_t kStartMS = 1'000;
constexpr std::int64_t kToMS = 1'000'000;
// The wall clock when a poll cycle test begins.
constexpr std::int64_t kWallMS = 1'700'000'000'000;

// Events e1..en, one second apart after kStartMS.
std::vector<FakeEvent> Events(int n) {
  std::vector<FakeEvent> events;
  // Events(3) is e1 at 2'000, e2 at 3'000 and e3 at 4'000, with event n at index n - 1. A longer
  // list begins with the same events as a shorter one, so a test can serve more without changing
  // what was already delivered.
  for (int i = 1; i <= n; ++i) events.push_back({"e" + std::to_string(i), kStartMS + 1'000 * i});
  return events;
}

// The delivery IDs the webhook receives: IDs({1, 2}) is "cam-1:e1", "cam-1:e2".
std::vector<std::string> IDs(std::initializer_list<int> numbers) {
  std::vector<std::string> ids;
  for (int i : numbers) ids.push_back("cam-1:e" + std::to_string(i));
  return ids;
}

// The cursor expected once `ev` is the last event delivered. After e3 it holds 4'000 and {"e3"}:
// the ID marks e3 as covered although its time equals FromMS. Listing one ID is enough only
// because no two test events share a time.
exporter::Cursor After(const FakeEvent& ev) {
  exporter::Cursor c;
  c.FromMS = ev.time_ms;
  c.SeenIDs = {ev.id};
  return c;
}

// The real file system, except that once told to it refuses to make a
// directory, as a state directory the process may not write would.
class UnwritableDirs final : public platform::test_support::FileSystemWrapper {
 public:
  UnwritableDirs() : FileSystemWrapper(platform::FileSystem::Default()) {}
  void Refuse() { refuse_ = true; }
  platform::Error MakeDirs(std::string_view path) override {
    // Carries the path in the error, which lets a test find the state directory in the logged
    // text.
    if (refuse_) return platform::Error::FromErrno("mkdir", path, EACCES);
    return FileSystemWrapper::MakeDirs(path);
  }

 private:
  bool refuse_ = false;
};

// Runs pollCycle on the test's thread over one recorder, webhook and state directory. Cursor, file
// and figures carry over from one Cycle to the next, so a test can follow several in a row.
class PollCycleTest : public ::testing::Test {
 protected:
  PollCycleTest() : log_(logs_.write_fd(), platform::Clock::Default()) {
    ex_ = test_support::FakesExporter(recorder_, webhook_, &client_, &clock_);
    // Deliveries reach the figures through the exporter's observer, while pollCycle itself counts
    // cycles and saves.
    ex_.Observer = &metrics_;
    cursor_.FromMS = kStartMS;
  }

  void Cycle() {
    // pollCycle returns an error only when the state directory's lock can't be kept. Failed polls
    // and saves are expected to come back as no error and to show in the health, log and figures.
    EXPECT_FALSE(pollCycle(Context::Background(), log_, ex_, cursor_path_,
                           *health_, kToMS, &cursor_, &fs_, metrics_,
                           state_dir_));
  }
  std::pair<bool, std::string> Health() { return health_->Snapshot(); }

  void BlockStateDir() { fs_.Refuse(); }

  test_support::FakeRecorder recorder_;
  test_support::FakeWebhook webhook_;
  test_support::ScratchDir dir_;
  UnwritableDirs fs_;
  test_support::PipeCapture logs_;
  platform::Logger log_;
  platform::Client client_;
  exporter::Exporter ex_;
  // Held by pointer so that a test can put a fresh one in place between cases.
  std::unique_ptr<DeliveryHealth> health_ = std::make_unique<DeliveryHealth>();
  std::string cursor_path_ = dir_.Path("state/cursor.json");
  StateDirLock state_dir_{dir_.Path("state"), &fs_, &clock_};
  exporter::Cursor cursor_;
  platform::test_support::FakeClock clock_{std::chrono::system_clock::time_point(
      std::chrono::milliseconds(kWallMS))};
  metrics::Metrics metrics_{&clock_};
};

const std::pair<bool, std::string> kActive{true, kHealthActive};
const std::pair<bool, std::string> kFailed{false, kHealthFailed};

TEST_F(PollCycleTest, NothingNewLeavesCursorFileUnwritten) {
  struct Case {
    const char* name;
    std::vector<FakeEvent> served;
    exporter::Cursor cursor;
  };
  const Case cases[] = {
      {"empty page", {}, exporter::Cursor{kStartMS, {}}},
      {"only covered events", Events(3), After(Events(3)[2])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_.SetEvents(c.served);
    cursor_ = c.cursor;
    // Starts again from the waiting detail, so `kActive` must come from this case's cycle and not
    // from the one before.
    health_ = std::make_unique<DeliveryHealth>();
    Cycle();
    EXPECT_TRUE(cursor_.Equal(c.cursor));
    EXPECT_EQ(Health(), kActive);
  }
  EXPECT_THAT(webhook_.IDs(), IsEmpty());
  // The lock made the state directory and its lock file, as it does at
  // start; nothing was saved in it.
  EXPECT_THAT(test_support::ListDir(dir_.Path("state")), ElementsAre("tavesk.lock"));
  EXPECT_THAT(logs_.Records(), IsEmpty());
}

TEST_F(PollCycleTest, DeliveriesAreSavedOnceAfterTheCycle) {
  recorder_.SetEvents(Events(3));
  std::mutex mu;
  std::vector<bool> file_seen;  // at each delivery; guarded by mu
  // Looks for the cursor file during each delivery; three times false shows that the save came
  // after the last event, not between events.
  webhook_.SetProbe([&] {
    std::lock_guard<std::mutex> lock(mu);
    file_seen.push_back(access(cursor_path_.c_str(), F_OK) == 0);
  });
  Cycle();
  std::lock_guard<std::mutex> lock(mu);

  EXPECT_EQ(webhook_.IDs(), IDs({1, 2, 3}));
  EXPECT_THAT(file_seen, ElementsAre(false, false, false));
  EXPECT_EQ(test_support::ReadFile(cursor_path_), CursorText(Events(3)[2]));
  EXPECT_THAT(test_support::ListDir(dir_.Path("state")),
              ElementsAre("cursor.json", "tavesk.lock"));
  EXPECT_TRUE(cursor_.Equal(After(Events(3)[2])));
  EXPECT_EQ(Health(), kActive);
  EXPECT_THAT(logs_.Records(), IsEmpty());
}

TEST_F(PollCycleTest, FailureMidCycleSavesWhatWasDeliveredAndNextCycleResumes) {
  recorder_.SetEvents(Events(5));
  // The third attempt is e3. Its refusal ends the cycle, so e4 is not sent ahead of it, and the
  // saved cursor stops at e2. The webhook lists e3 twice because it records refused attempts too.
  webhook_.AnswerAttempt(3, 500);
  Cycle();
  EXPECT_EQ(webhook_.IDs(), IDs({1, 2, 3}));
  EXPECT_EQ(test_support::ReadFile(cursor_path_), CursorText(Events(5)[1]));
  EXPECT_TRUE(cursor_.Equal(After(Events(5)[1])));
  EXPECT_EQ(Health(), kFailed);
  EXPECT_THAT(logs_.Records(), ElementsAre(Record("WARN", "poll", "post webhook: HTTP 500")));

  Cycle();
  EXPECT_EQ(webhook_.IDs(), IDs({1, 2, 3, 3, 4, 5}));
  EXPECT_EQ(test_support::ReadFile(cursor_path_), CursorText(Events(5)[4]));
  EXPECT_EQ(Health(), kActive);
  EXPECT_EQ(logs_.Records().size(), 1u);
}

TEST_F(PollCycleTest, SaveFailureAloneIsThePollErrorAndEventsComeAgain) {
  // The cycle is still expected to return no error, so the refusal surfaces as a failed save and
  // not as a directory lost to another process.
  BlockStateDir();
  recorder_.SetEvents(Events(2));
  const exporter::Cursor before = cursor_;
  Cycle();
  Cycle();

  // The cursor never moved, so the second cycle delivered the same events
  // under the same delivery IDs.
  EXPECT_EQ(webhook_.IDs(), IDs({1, 2, 1, 2}));
  EXPECT_TRUE(cursor_.Equal(before));
  EXPECT_EQ(Health(), kFailed);
  std::vector<LogRecord> records = logs_.Records();
  ASSERT_EQ(records.size(), 4u);
  const std::string save_err = records[0].err;
  EXPECT_THAT(save_err, HasSubstr(dir_.Path("state")));
  // Each cycle logs the save failure and then the poll failure: records 0 and 1, then 2 and 3.
  // Both texts are the same because the poll itself succeeded, and errorsJoin then returns the
  // save error unchanged.
  for (int cycle = 0; cycle < 2; ++cycle) {
    EXPECT_THAT(records[2 * cycle], Record("WARN", "save cursor", save_err));
    EXPECT_THAT(records[2 * cycle + 1], Record("WARN", "poll", save_err));
  }
}

TEST_F(PollCycleTest, SaveFailureAfterFailedCycleJoinsBothErrors) {
  BlockStateDir();
  recorder_.SetEvents(Events(3));
  // e1 has to succeed first: the save is attempted only when the cursor moved, so a refusal of the
  // first attempt would leave a single error to report.
  webhook_.AnswerAttempt(2, 500);
  const exporter::Cursor before = cursor_;
  Cycle();

  EXPECT_EQ(webhook_.IDs(), IDs({1, 2}));
  EXPECT_TRUE(cursor_.Equal(before));
  EXPECT_EQ(Health(), kFailed);
  std::vector<LogRecord> records = logs_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].msg, "save cursor");
  EXPECT_THAT(records[1], Record("WARN", "poll",
                                 "post webhook: HTTP 500; save cursor: " + records[0].err));
}

TEST_F(PollCycleTest, CyclesSavesAndTheirFailuresAreCounted) {
  struct Step {
    const char* name;
    int events;          // served: e1..e<events>
    int failAttempt;     // the webhook attempt answered 500, or 0
    bool blockState;     // the state directory refuses to be made
    // Running totals after the row's cycle, not the row's own share.
    std::uint64_t cycles, failures, saves, saveFailures;
    int cursorEvent;     // the event whose time the cursor gauge holds
    bool lastCycleOK;
  };
  // One cycle per row, in order, on the same fixture.
  const Step steps[] = {
      {"fails at e3, saves e2", 5, 3, false, 1, 1, 1, 0, 2, false},
      {"delivers e3..e5", 5, 0, false, 2, 1, 2, 0, 5, true},
      {"nothing new, no save", 5, 0, false, 3, 1, 2, 0, 5, true},
      {"e6 delivered, save refused", 6, 0, true, 4, 2, 3, 1, 5, false},
  };
  // Stays 0 through the first row, whose cycle fails before any has succeeded.
  std::int64_t lastOK = 0;
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    recorder_.SetEvents(Events(st.events));
    if (st.failAttempt) webhook_.AnswerAttempt(st.failAttempt, 500);
    if (st.blockState) BlockStateDir();
    // Gives each cycle its own time, so the last row can show that a failed cycle keeps the time
    // of the third.
    clock_.Advance(std::chrono::seconds(1));
    const std::int64_t now = platform::UnixMS(clock_.WallNow());
    Cycle();
    const metrics::Figures f = metrics_.Snapshot();
    EXPECT_EQ(f.pollCycles, st.cycles);
    EXPECT_EQ(f.pollFailures, st.failures);
    EXPECT_EQ(f.cursorSaves, st.saves);
    EXPECT_EQ(f.cursorSaveFailures, st.saveFailures);
    // In the last row e6 was delivered at 7'000, but the refused save leaves the gauge at e5's
    // 6'000.
    EXPECT_EQ(f.cursorTimeMS, Events(6)[st.cursorEvent - 1].time_ms);
    if (st.lastCycleOK) {
      EXPECT_EQ(f.lastSuccessfulPollTimeMS, now);
      lastOK = now;
    } else {
      EXPECT_EQ(f.lastSuccessfulPollTimeMS, lastOK);
    }
  }
}

// The process counts what the cycles tell: a delivery that failed for good
// is counted under how its last attempt ended, and only there.
TEST_F(PollCycleTest, DeliveryFailuresAreCountedByHowTheLastAttemptEnded) {
  struct Case {
    const char* name;
    std::string webhookURL;  // "": the fake webhook, which answers 500
    std::size_t reason;      // the row of Figures::deliveryFailures
  };
  const Case cases[] = {
      {"an answer outside 2xx", "", 0},
      {"no answer",
       "http://127.0.0.1:" +
           std::to_string(platform::test_support::ClosedPort()) + "/hook",
       1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    platform::test_support::FakeClock clock;
    // New figures for each case, so the counts start from zero and one case's failure can't appear
    // in the other's rows.
    metrics::Metrics figures(&clock);
    exporter::Exporter ex = ex_;
    ex.Observer = &figures;
    if (!tc.webhookURL.empty()) ex.WebhookURL = tc.webhookURL;
    recorder_.SetEvents(Events(1));
    // Attempts are numbered over the webhook's whole life, so the next one is one more than those
    // already received.
    webhook_.AnswerAttempt(webhook_.IDs().size() + 1, 500);
    // A copy keeps the fixture's cursor at the start, leaving e1 undelivered for each case.
    exporter::Cursor cursor = cursor_;
    EXPECT_FALSE(pollCycle(Context::Background(), log_, ex, cursor_path_,
                           *health_, kToMS, &cursor, &fs_, figures,
                           state_dir_));
    const metrics::Figures f = figures.Snapshot();
    EXPECT_EQ(f.eventsDelivered, 0u);
    // Goes through every row, so a failure counted under a second reason as well would also be
    // caught.
    for (std::size_t i = 0; i < f.deliveryFailures.size(); ++i) {
      EXPECT_EQ(f.deliveryFailures[i].count, i == tc.reason ? 1u : 0u)
          << f.deliveryFailures[i].label;
    }
  }
}

}  // namespace
}  // namespace tavesk
