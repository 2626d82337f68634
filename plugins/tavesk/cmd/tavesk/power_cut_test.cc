// The power-cut campaign: each scenario runs the process's own steps (start,
// poll cycle, operator requests, metrics file) with its files on a
// PowerLossFileSystem, the power cut at every change in turn; the process
// then starts again on what the cut left, with the real file system, and
// runs until it has nothing left to do. After each cut and at the end the
// promises are checked; a broken one fails the test as
// "BROKEN <promise>: ...".
//
// Each cut is tried three ways: every unflushed change dropped, every change
// of names kept but no unflushed data, and a seeded mix (lines cut
// anywhere). TAVESK_POWER_CUT_SEEDS (default 1) seeded mixes per cut, from
// TAVESK_POWER_CUT_SEED (default 1): scripts/power-cut.sh sets them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "exporter/parked.h"
#include "exporter/requests.h"
#include "gtest/gtest.h"
#include "metrics_writer.h"
#include "parked_lot.h"
#include "platform/testing/fake_clock.h"
#include "platform/path.h"
#include "platform/testing/power_loss_fs.h"
#include "requests.h"
#include "service.h"
#include "state_dir_lock.h"
#include "testing_fakes.h"

namespace tavesk {
namespace {

using platform::Error;
using platform::test_support::PowerCut;
using platform::test_support::PowerLossFileSystem;
using platform::test_support::Received;
using platform::test_support::RecordingServer;
using platform::test_support::Reply;
using test_support::FakeEvent;

constexpr std::int64_t kWallMS = 1772373600000;
constexpr std::int64_t kStartMS = kWallMS - 600'000;
constexpr char kCamera[] = "cam-1";

// Event `n` at the recorder, one second apart.
FakeEvent Ev(int n) { return {"e" + std::to_string(n), kStartMS + 1000 * n}; }
std::string DeliveryID(const std::string& event) {
  return std::string(kCamera) + ":" + event;
}
exporter::Cursor After(const FakeEvent& ev) {
  return exporter::Cursor{ev.time_ms, {ev.id}};
}

// The webhook: refuses the chosen delivery IDs for good (422) and accepts
// the others, keeping their IDs in order of arrival. While the power is
// out it answers 503 and keeps nothing: a dead process sends nothing.
class Webhook final {
 public:
  Webhook()
      : http_([this](std::size_t, const Received& r) { return Answer(r); }) {}
  std::string URL() const { return http_.URL("/hook"); }

  // Forgets what it accepted, and refuses `ids` from now on.
  void Reset(std::set<std::string> ids) {
    std::lock_guard<std::mutex> lock(mu_);
    refused_ = std::move(ids);
    accepted_.clear();
  }
  void PowerOf(const PowerLossFileSystem* fs) { power_ = fs; }
  std::vector<std::string> Accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }

 private:
  Reply Answer(const Received& r) {
    const PowerLossFileSystem* power = power_.load();
    if (power != nullptr && power->IsCut()) return Reply{503};
    const std::string id = r.Header("X-Omrik-Delivery-ID");
    std::lock_guard<std::mutex> lock(mu_);
    if (refused_.count(id) != 0) return Reply{422};
    accepted_.push_back(id);
    return Reply{200};
  }

  mutable std::mutex mu_;
  std::set<std::string> refused_;       // guarded by mu_
  std::vector<std::string> accepted_;   // guarded by mu_
  std::atomic<const PowerLossFileSystem*> power_{nullptr};
  RecordingServer http_;  // last: stops first
};

enum class Step { kCycle, kRequests, kMetrics };

// One row of the campaign: the state before, the peers, and what the
// process does after its start.
struct Scenario {
  const char* name;
  int events = 0;                     // e1 .. eN at the recorder
  std::optional<int> deliveredUpTo;   // the cursor; absent: no state directory
  std::vector<std::string> parked;    // parked before: p1 .. (not at the recorder)
  std::set<std::string> refused;      // event names the webhook refuses
  int parkAfter = 0;                  // PARK_AFTER_FAILURES
  std::optional<exporter::Request> request;
  std::vector<Step> steps;
};

exporter::ParkedEvent ParkedBefore(const std::string& name) {
  const std::string id = DeliveryID(name);
  return exporter::ParkedEvent{.DeliveryID = id,
                               .TimeMS = kStartMS - 1000,
                               .FirstFailureMS = 1,
                               .LastFailureMS = 2,
                               .Attempts = 3,
                               .LastError = "post webhook: HTTP 400",
                               .Body = "{\"id\":\"" + id + "\"}"};
}

std::vector<std::string> IDsOf(const exporter::ParkedList& list) {
  std::vector<std::string> ids;
  for (const exporter::ParkedEvent& ev : list.events) ids.push_back(ev.DeliveryID);
  return ids;
}

bool Has(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Where one run keeps its files: the state directory and the metrics file,
// both under one root that the power-loss file system models.
struct Paths {
  explicit Paths(const std::string& root)
      : state(root + "/state"),
        cursor(state + "/" + std::string(exporter::kCursorFile)),
        parked(state + "/" + std::string(exporter::kParkedFile)),
        metrics(root + "/metrics/cam-1.prom") {}
  std::string state, cursor, parked, metrics;
};

// One life of the process, from its start to the power cut or to the end
// of its work, with its files written through `fs`.
class Life final {
 public:
  Life(const Scenario& s, const Paths& paths, const std::string& recorderURL,
       const std::string& webhookURL, platform::Clock* clock,
       platform::FileSystem* fs, int logFD)
      : paths_(paths),
        fs_(fs),
        log_(logFD, clock),
        figures_(clock),
        parked_(paths.parked, log_, figures_, fs),
        lock_(paths.state, fs, clock),
        metrics_(paths.metrics, kCamera, figures_, log_, fs, clock) {
    ex_.Client = &client_;
    ex_.Clock = clock;
    ex_.OmrikBaseURL = recorderURL;
    ex_.WebhookURL = webhookURL;
    ex_.WebhookSecret = "s3cret";
    ex_.CameraID = kCamera;
    ex_.Observer = &figures_;
    if (s.parkAfter > 0) {
      parking_.emplace(s.parkAfter, &parked_);
      ex_.Parking = &*parking_;
    }
    requests_.emplace(paths.state, paths.cursor, ex_, &parked_, fs, &figures_,
                      &log_, std::chrono::milliseconds(0));
  }

  // As the process starts: the state directory locked (and made), the
  // parked list and the cursor read. An error stops the camera.
  Error Start() {
    if (Error err = lock_.Hold(std::chrono::milliseconds(0))) return err;
    if (Error err = parked_.Load()) return Error::Wrap("load parked", err);
    if (Error err = exporter::LoadCursor(paths_.cursor, &cursor_, fs_)) {
      return Error::Wrap("load cursor", err);
    }
    if (cursor_.FromMS == 0) {
      cursor_.FromMS = lookbackStartMS(std::chrono::minutes(15), ex_.Clock);
    }
    started_ = cursor_;
    return Error();
  }

  void Run(Step step) {
    switch (step) {
      case Step::kCycle:
        pollCycle(platform::Context::Background(), log_, ex_, paths_.cursor,
                  health_, platform::UnixMS(ex_.Clock->WallNow()), &cursor_,
                  fs_, figures_, lock_)
            .IgnoreError();
        return;
      case Step::kRequests:
        requests_->CarryOut(platform::Context::Background(), &cursor_, lock_)
            .IgnoreError();
        return;
      case Step::kMetrics:
        metrics_.Write();
        return;
    }
  }

  // Requests and cycles until a round changes nothing.
  void RunToTheEnd() {
    for (int round = 0; round < 6; ++round) {
      const exporter::Cursor before = cursor_;
      const std::size_t parked = parked_.List().events.size();
      Run(Step::kRequests);
      Run(Step::kCycle);
      if (round > 0 && cursor_.Equal(before) &&
          parked_.List().events.size() == parked && !requests_->Waiting()) {
        break;
      }
    }
    Run(Step::kMetrics);
  }

  // The cursor this life saved last, by what the save reported; absent
  // when it saved none.
  std::optional<exporter::Cursor> saved() const {
    if (cursor_.Equal(started_)) return std::nullopt;
    return cursor_;
  }
  // The parked events this life holds for stored.
  std::vector<std::string> parkedIDs() const { return IDsOf(parked_.List()); }

 private:
  const Paths& paths_;
  platform::FileSystem* const fs_;
  platform::Logger log_;
  metrics::Metrics figures_;
  ParkedFile parked_;
  StateDirLock lock_;
  MetricsWriter metrics_;
  platform::Client client_;
  exporter::Exporter ex_;
  std::optional<exporter::Parking> parking_;
  std::optional<OperatorRequests> requests_;
  DeliveryHealth health_;
  exporter::Cursor started_;
  exporter::Cursor cursor_;
};

// The state directory as the scenario begins, written for good.
void Prepare(const Scenario& s, const Paths& paths) {
  platform::FileSystem* fs = platform::FileSystem::Default();
  ASSERT_FALSE(fs->MakeDirs(platform::DirPath(paths.metrics)));
  test_support::WriteFile(paths.metrics, "# the last life's figures\n");
  if (!s.deliveredUpTo) return;
  ASSERT_FALSE(exporter::SaveCursor(
      paths.cursor, *s.deliveredUpTo > 0 ? After(Ev(*s.deliveredUpTo))
                                         : exporter::Cursor{kStartMS, {}},
      fs));
  exporter::ParkedList list;
  for (const std::string& name : s.parked) {
    ASSERT_FALSE(exporter::AppendParked(paths.parked, ParkedBefore(name), &list, fs));
  }
  if (s.request) {
    ASSERT_FALSE(exporter::SaveRequest(fs, paths.state, *s.request));
  }
}

// What the disk holds after the cut, read as the next start reads it.
struct Disk {
  Error cursorErr, parkedErr;
  exporter::Cursor cursor;
  std::vector<std::string> parked;
  std::optional<exporter::Outcome> outcome;
};

Disk ReadDisk(const Scenario& s, const Paths& paths) {
  platform::FileSystem* fs = platform::FileSystem::Default();
  Disk d;
  d.cursorErr = exporter::LoadCursor(paths.cursor, &d.cursor, fs);
  exporter::ParkedList list;
  d.parkedErr = exporter::LoadParked(paths.parked, &list, fs);
  d.parked = IDsOf(list);
  if (s.request) {
    exporter::Outcome o;
    bool found = false;
    if (!exporter::LoadOutcome(fs, paths.state, s.request->ID, &o, &found) && found) {
      d.outcome = o;
    }
  }
  return d;
}

// Collects the broken promises of one run.
class Verdict final {
 public:
  void Broken(const std::string& promise, const std::string& detail) {
    found_.push_back("BROKEN " + promise + ": " + detail);
  }
  const std::vector<std::string>& found() const { return found_; }

 private:
  std::vector<std::string> found_;
};

bool Covers(const exporter::Cursor& c, const FakeEvent& ev) {
  exporter::Event e;
  e.ID = ev.id;
  e.TimeMS = ev.time_ms;
  return c.alreadyDelivered(e);
}

// The delivery IDs the scenario's request drops on purpose.
std::set<std::string> DroppedBy(const Scenario& s) {
  std::set<std::string> dropped;
  if (s.request && s.request->Command == "drop") {
    dropped.insert(s.request->DeliveryID);
  }
  return dropped;
}

// What the cut left must let the camera start, and hold what was promised.
void CheckAfterCut(const Scenario& s, const Disk& d,
                   const std::vector<std::string>& accepted,
                   const std::optional<exporter::Cursor>& saved,
                   const std::vector<std::string>& parkedHeld, Verdict* v) {
  if (d.cursorErr) v->Broken("a file stops the camera", d.cursorErr.message());
  if (d.parkedErr) v->Broken("a file stops the camera", d.parkedErr.message());
  const std::set<std::string> unique(d.parked.begin(), d.parked.end());
  if (unique.size() != d.parked.size()) {
    v->Broken("an event parked twice", "after the cut");
  }
  for (int n = 1; n <= s.events; ++n) {
    const FakeEvent ev = Ev(n);
    const std::string id = DeliveryID(ev.id);
    const bool before = s.deliveredUpTo && n <= *s.deliveredUpTo;
    if (Covers(d.cursor, ev) && !before && !Has(accepted, id) && !Has(d.parked, id)) {
      v->Broken("the cursor passed an event neither delivered nor parked", id);
    }
    if (saved && Covers(*saved, ev) && !Covers(d.cursor, ev)) {
      v->Broken("a saved cursor was lost", "it had passed " + id);
    }
  }
  // An event that a redelivery had taken, or a drop meant to remove, may be
  // gone even while the list held in memory, whose rewrite the cut stopped,
  // still names it.
  const std::set<std::string> dropped = DroppedBy(s);
  for (const std::string& id : parkedHeld) {
    if (Has(accepted, id) || dropped.count(id) != 0) continue;
    if (!Has(d.parked, id)) v->Broken("a parked event was lost", id);
  }
}

// After the next life has done all it could.
void CheckAtTheEnd(const Scenario& s, const Disk& afterCut, const Disk& end,
                   const std::vector<std::string>& accepted, Verdict* v) {
  const std::set<std::string> dropped = DroppedBy(s);
  std::vector<std::string> due;
  for (int n = s.deliveredUpTo.value_or(0) + 1; n <= s.events; ++n) {
    due.push_back(DeliveryID(Ev(n).id));
  }
  for (const std::string& name : s.parked) due.push_back(DeliveryID(name));
  for (const std::string& id : due) {
    if (!Has(accepted, id) && !Has(end.parked, id) && dropped.count(id) == 0) {
      v->Broken("an event was lost", id);
    }
  }
  const std::set<std::string> unique(end.parked.begin(), end.parked.end());
  if (unique.size() != end.parked.size()) {
    v->Broken("an event parked twice", "at the end");
  }
  // The first delivery of each event that was never refused, in the
  // recorder's order.
  int last = 0;
  std::set<std::string> seen;
  for (const std::string& id : accepted) {
    if (!seen.insert(id).second) continue;
    for (int n = 1; n <= s.events; ++n) {
      if (id != DeliveryID(Ev(n).id) || s.refused.count(Ev(n).id) != 0) continue;
      if (n < last) v->Broken("out of order", id + " after " + DeliveryID(Ev(last).id));
      last = std::max(last, n);
    }
  }
  if (!s.request) return;
  if (!end.outcome) {
    v->Broken("a request was never answered", s.request->Command);
  } else if (!end.outcome->OK) {
    v->Broken("a request failed", end.outcome->Text);
  } else if (afterCut.outcome && afterCut.outcome->DoneMS != end.outcome->DoneMS) {
    v->Broken("a request was carried out twice", s.request->Command);
  }
}

const char* HowName(PowerCut how) {
  switch (how) {
    case PowerCut::kDropAll: return "every unflushed change dropped";
    case PowerCut::kKeepNames: return "names kept, unflushed data dropped";
    case PowerCut::kSeeded: return "seeded";
  }
  return "";
}

std::uint32_t EnvNumber(const char* name, std::uint32_t otherwise) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10))
                                    : otherwise;
}

class PowerCutTest : public ::testing::Test {
 protected:
  PowerCutTest() : null_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~PowerCutTest() override { ::close(null_); }

  // One run: the power cut at change `cutAt`; false when the scenario made
  // fewer changes, so that there was no cut.
  bool RunOnce(const Scenario& s, std::int64_t cutAt, PowerCut how,
               std::uint32_t seed) {
    test_support::FakeRecorder& recorder = recorder_;
    Webhook& webhook = webhook_;
    std::vector<FakeEvent> events;
    for (int n = 1; n <= s.events; ++n) events.push_back(Ev(n));
    recorder.SetEvents(events);
    std::set<std::string> refused;
    for (const std::string& name : s.refused) refused.insert(DeliveryID(name));
    webhook.Reset(refused);
    platform::test_support::FakeClock clock{std::chrono::system_clock::time_point(
        std::chrono::milliseconds(kWallMS))};
    test_support::ScratchDir root;
    const Paths paths(root.path());
    Prepare(s, paths);

    std::optional<exporter::Cursor> saved;
    std::vector<std::string> parkedHeld;
    {
      PowerLossFileSystem power(root.path(), cutAt, how, seed);
      webhook.PowerOf(&power);
      Life life(s, paths, recorder.URL(), webhook.URL(), &clock, &power, null_);
      if (!life.Start()) {
        for (Step step : s.steps) life.Run(step);
      }
      webhook.PowerOf(nullptr);
      if (!power.IsCut()) return false;
      saved = life.saved();
      parkedHeld = life.parkedIDs();
    }
    Verdict v;
    const Disk afterCut = ReadDisk(s, paths);
    CheckAfterCut(s, afterCut, webhook.Accepted(), saved, parkedHeld, &v);

    clock.Advance(std::chrono::seconds(1));
    {
      Life life(s, paths, recorder.URL(), webhook.URL(), &clock,
                platform::FileSystem::Default(), null_);
      if (Error err = life.Start()) {
        v.Broken("a file stops the camera", err.message());
      } else {
        life.RunToTheEnd();
      }
    }
    CheckAtTheEnd(s, afterCut, ReadDisk(s, paths), webhook.Accepted(), &v);
    if (s.request && exporter::AnyRequest(platform::FileSystem::Default(), paths.state)) {
      v.Broken("a request was left waiting", s.request->Command);
    }
    const std::string metrics = test_support::ReadFile(paths.metrics);
    if (metrics.empty() || metrics.back() != '\n') {
      v.Broken("the metrics file was not rewritten whole", "\"" + metrics + "\"");
    }
    if (!v.found().empty()) ++brokenRuns_;
    for (const std::string& broken : v.found()) {
      ADD_FAILURE() << broken << " (" << s.name << ", power cut at change "
                    << cutAt << ", " << HowName(how) << ", seed " << seed << ")";
    }
    return true;
  }

  // Every change of `s` in turn, each tried three ways.
  void Campaign(const Scenario& s) {
    const std::uint32_t firstSeed = EnvNumber("TAVESK_POWER_CUT_SEED", 1);
    const std::uint32_t seeds = EnvNumber("TAVESK_POWER_CUT_SEEDS", 1);
    std::int64_t cuts = 0;
    const int brokenBefore = brokenRuns_;
    for (std::int64_t at = 0;; ++at) {
      bool cut = RunOnce(s, at, PowerCut::kDropAll, 0);
      if (!cut) break;
      ++cuts;
      cut = RunOnce(s, at, PowerCut::kKeepNames, 0);
      for (std::uint32_t i = 0; i < seeds; ++i) {
        cut = RunOnce(s, at, PowerCut::kSeeded, firstSeed + i);
      }
      // The first change that breaks a promise is the one worth reading.
      if (brokenRuns_ != brokenBefore) break;
    }
    EXPECT_GT(cuts, 0) << s.name;
    RecordProperty(s.name, static_cast<int>(cuts));
  }

  const int null_;
  int brokenRuns_ = 0;
  test_support::FakeRecorder recorder_;
  Webhook webhook_;
};

exporter::Request Asked(const std::string& command) {
  exporter::Request r;
  r.ID = "ab12";
  r.Command = command;
  r.AskedMS = kWallMS - 1;
  return r;
}

std::vector<Scenario> Scenarios() {
  exporter::Request rewind = Asked("rewind");
  rewind.ToMS = Ev(1).time_ms;
  exporter::Request dropOne = Asked("drop");
  dropOne.DeliveryID = DeliveryID("p1");
  using enum Step;
  const std::nullopt_t none = std::nullopt;
  // name, events, delivered up to, parked before, refused, PARK_AFTER_FAILURES,
  // request, steps.
  return {
      {"first start", 3, none, {}, {}, 0, none, {kCycle, kMetrics}},
      {"cycle that saves the cursor", 3, 1, {}, {}, 0, none, {kCycle, kMetrics}},
      {"cycle that parks an event", 4, 0, {}, {"e2"}, 1, none, {kCycle, kMetrics}},
      {"cycle that parks onto a list", 4, 0, {"p1"}, {"e2"}, 1, none, {kCycle, kMetrics}},
      {"rewind", 3, 3, {}, {}, 0, rewind, {kRequests, kCycle, kMetrics}},
      {"skip", 3, 1, {}, {"e2"}, 0, Asked("skip"), {kRequests, kCycle, kMetrics}},
      {"redeliver", 2, 1, {"p1", "p2"}, {}, 0, Asked("redeliver"),
       {kRequests, kCycle, kMetrics}},
      {"drop", 2, 1, {"p1", "p2"}, {}, 0, dropOne, {kRequests, kCycle, kMetrics}},
      {"metrics file rewrite", 2, 1, {}, {}, 0, none,
       {kMetrics, kCycle, kMetrics}},
  };
}

// A power cut at any change of any scenario loses no event, parks none
// twice, leaves no file that stops the camera and carries out an
// operator's request at most once.
TEST_F(PowerCutTest, NothingIsLostAtAnyCut) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    Campaign(s);
  }
}

}  // namespace
}  // namespace tavesk
