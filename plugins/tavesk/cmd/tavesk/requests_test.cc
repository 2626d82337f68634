/*
 * Tests OperatorRequests against a state directory on the real disk, with the recorder, the
 * webhook and the clock faked. A test writes a cursor, parked events and one request, has the
 * fixture build the process's objects from those files and answer the request, then reads cursor,
 * parked list and outcome back from disk, so it checks what a restart would find. To imitate a
 * crash, the request first runs on a file system that refuses changes after a set number of steps,
 * then again on the real one, with the step count raised until nothing is refused.
 */
#include "requests.h"

#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/fake_clock.h"
#include "platform/testing/fs_wrapper.h"
#include "testing_exporter.h"

namespace tavesk {
namespace {

using platform::Context;
using platform::Error;
using test_support::FakeEvent;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kWallMS = 1772373600000;
// Ten minutes before the fake clock, which makes it 13:50:00.000Z in the expected texts. With the
// zero settle time the fixture passes, skip searches up to the clock itself, so all three events
// are old enough to be found.
constexpr std::int64_t kStartMS = kWallMS - 600'000;

const std::vector<FakeEvent> kEvents = {
    {"e1", kStartMS + 1000}, {"e2", kStartMS + 2000}, {"e3", kStartMS + 3000}};

// A cursor that stands at the event's time and lists its ID as seen, so the event itself counts as
// delivered and the next one is the first undelivered. A rewound cursor has the time but no ID.
exporter::Cursor After(const FakeEvent& ev) {
  return exporter::Cursor{ev.time_ms, {ev.id}};
}

// The failure fields are small fixed values so that a change shows: one more failure turns
// Attempts from 3 into 4 and LastFailureMS from 2 into the clock's time.
exporter::ParkedEvent Parked(const std::string& id, std::int64_t timeMS) {
  return exporter::ParkedEvent{.DeliveryID = id,
                               .TimeMS = timeMS,
                               .FirstFailureMS = 1,
                               .LastFailureMS = 2,
                               .Attempts = 3,
                               .LastError = "post webhook: HTTP 400",
                               .Body = "{\"id\":\"" + id + "\"}"};
}

// The real file system until a chosen number of steps that change
// something have been taken; after that every such step fails, as if the
// process had been killed there: nothing it does later reaches the disk.
class DyingFileSystem final : public platform::test_support::FileSystemWrapper {
 public:
  explicit DyingFileSystem(int steps)
      : FileSystemWrapper(platform::FileSystem::Default()), left_(steps) {}
  // True only once a step has been refused. A run that needs exactly the steps it was given ends
  // with left_ at 0 and counts as having survived.
  bool died() const { return left_ < 0; }

  Error MakeDirs(std::string_view p) override {
    return Step(p) ? Dead(p) : target()->MakeDirs(p);
  }
  Error CreateExclusive(std::string_view p, int* fd) override {
    return Step(p) ? Dead(p) : target()->CreateExclusive(p, fd);
  }
  Error OpenAppend(std::string_view p, int* fd) override {
    return Step(p) ? Dead(p) : target()->OpenAppend(p, fd);
  }
  Error Write(int fd, std::string_view p, std::string_view data) override {
    return Step(p) ? Dead(p) : target()->Write(fd, p, data);
  }
  Error Sync(int fd, std::string_view p) override {
    return Step(p) ? Dead(p) : target()->Sync(fd, p);
  }
  Error Rename(std::string_view from, std::string_view to) override {
    return Step(to) ? Dead(to) : target()->Rename(from, to);
  }
  Error Remove(std::string_view p) override {
    return Step(p) ? Dead(p) : target()->Remove(p);
  }

 private:
  // Counts down before it compares: with 2 steps the count goes 1, 0, -1, so two changes pass and
  // the third fails. It stays negative from then on, which matters because a request whose save
  // failed would otherwise go on to record that failure as its outcome.
  bool Step(std::string_view) { return --left_ < 0; }
  static Error Dead(std::string_view p) { return Error::Msg("killed at " + std::string(p)); }

  int left_;
};

class RequestsTest : public ::testing::Test {
 protected:
  RequestsTest() {
    ex_ = test_support::FakesExporter(recorder_, webhook_, &client_, &clock_);
    recorder_.SetEvents(kEvents);
    // An Error converts to true when something failed, so EXPECT_FALSE on a call means that it
    // succeeded.
    EXPECT_FALSE(lock_.Hold(std::chrono::milliseconds(0)));
  }

  std::string Path(const std::string& name) const { return dir_.Path("state/" + name); }
  std::string State() const { return dir_.Path("state"); }

  // Written through the default file system, as Start does too, so that preparing a case uses up
  // none of the steps given to a DyingFileSystem.
  void Ask(const exporter::Request& r) {
    ASSERT_FALSE(exporter::SaveRequest(platform::FileSystem::Default(), State(), r));
  }
  void Start(const exporter::Cursor& cursor,
             const std::vector<exporter::ParkedEvent>& parked) {
    ASSERT_FALSE(exporter::SaveCursor(Path("cursor.json"), cursor,
                                     platform::FileSystem::Default()));
    exporter::ParkedList list;
    for (const exporter::ParkedEvent& ev : parked) {
      ASSERT_FALSE(exporter::AppendParked(Path("parked.jsonl"), ev, &list,
                                          platform::FileSystem::Default()));
    }
  }

  // Starts the process's part afresh from what is on disk, as after a
  // restart, and carries out every waiting request through `fs`.
  void CarryOut(platform::FileSystem* fs) {
    // The parked list and the cursor live only as long as this call. A second call therefore knows
    // nothing of the first except what reached the disk.
    platform::Logger log(logs_.write_fd(), platform::Clock::Default());
    metrics::Metrics figures(&clock_);
    ParkedFile parked(Path("parked.jsonl"), log, figures, fs);
    // Has to succeed even when `fs` refuses its very first change, since the kill test starts at
    // zero steps.
    ASSERT_FALSE(parked.Load());
    exporter::Cursor cursor;
    ASSERT_FALSE(exporter::LoadCursor(Path("cursor.json"), &cursor,
                                     platform::FileSystem::Default()));
    OperatorRequests requests(State(), Path("cursor.json"), ex_, &parked, fs,
                              &figures, &log, std::chrono::milliseconds(0));
    // Holds for a killed run as well: a failed save becomes a failed result or a logged warning,
    // and only losing the state directory is returned as an error.
    EXPECT_FALSE(requests.CarryOut(Context::Background(), &cursor, lock_));
  }

  exporter::Cursor Cursor() const {
    exporter::Cursor c;
    EXPECT_FALSE(exporter::LoadCursor(Path("cursor.json"), &c,
                                     platform::FileSystem::Default()));
    return c;
  }
  // Keeps the order of the file, which the tests compare along with the IDs; an event parked twice
  // would appear twice.
  std::vector<std::string> ParkedIDs() const {
    exporter::ParkedList list;
    EXPECT_FALSE(exporter::LoadParked(Path("parked.jsonl"), &list,
                                      platform::FileSystem::Default()));
    std::vector<std::string> ids;
    for (const exporter::ParkedEvent& ev : list.events) ids.push_back(ev.DeliveryID);
    return ids;
  }
  exporter::Outcome Outcome(const std::string& id) const {
    exporter::Outcome o;
    bool found = false;
    EXPECT_FALSE(exporter::LoadOutcome(platform::FileSystem::Default(), State(),
                                       id, &o, &found));
    EXPECT_TRUE(found) << id;
    return o;
  }
  bool Waiting() const {
    return exporter::AnyRequest(platform::FileSystem::Default(), State());
  }

  test_support::FakeRecorder recorder_;
  test_support::FakeWebhook webhook_;
  test_support::ScratchDir dir_;
  test_support::PipeCapture logs_;
  platform::Client client_;
  exporter::Exporter ex_;
  platform::test_support::FakeClock clock_{std::chrono::system_clock::time_point(
      std::chrono::milliseconds(kWallMS))};
  // Declared after dir_ and clock_ because its initializer uses both. It works on the default file
  // system, so keeping the lock is never one of the counted steps.
  StateDirLock lock_{dir_.Path("state"), platform::FileSystem::Default(), &clock_};
};

// Every request has the same ID, and outcomes are looked up by ID. An outcome left over from an
// earlier case would make the next request look answered, and it would be removed without being
// carried out.
exporter::Request Asked(const std::string& command) {
  exporter::Request r;
  r.ID = "ab12";
  r.Command = command;
  r.AskedMS = kWallMS;
  return r;
}

// Each command as the operator meets it: what it does to the cursor and
// the parked list, and the outcome tavesk-ctl prints.
TEST_F(RequestsTest, EachCommandActsAndAnswers) {
  exporter::Request rewind = Asked("rewind");
  rewind.ToMS = kEvents[0].time_ms;
  exporter::Request forward = Asked("rewind");
  // One millisecond past the cursor at e3, the smallest move that counts as forward: 1772373003001
  // against 1772373003000.
  forward.ToMS = kEvents[2].time_ms + 1;
  exporter::Request forwardAllowed = forward;
  forwardAllowed.SkipForward = true;
  exporter::Request dropOne = Asked("drop");
  dropOne.DeliveryID = "cam-1:p1";
  exporter::Request dropMissing = Asked("drop");
  dropMissing.DeliveryID = "cam-1:nope";
  exporter::Request dropAll = Asked("drop");
  dropAll.All = true;
  const std::vector<exporter::ParkedEvent> two = {Parked("cam-1:p1", 10),
                                                  Parked("cam-1:p2", 20)};
  struct Case {
    const char* name;
    exporter::Request request;
    exporter::Cursor cursor;
    std::vector<exporter::ParkedEvent> parked;
    exporter::Cursor wantCursor;
    std::vector<std::string> wantParked;
    bool wantOK;
    std::string wantText;
  };
  const Case cases[] = {
      {"rewind", rewind, After(kEvents[2]), {}, exporter::Cursor{kEvents[0].time_ms, {}},
       {}, true,
       "position: 2026-03-01T13:50:01.000Z (1772373001000 ms); the camera "
       "delivers every event from then on again"},
      {"rewind forward refused", forward, After(kEvents[2]), {}, After(kEvents[2]),
       {}, false,
       "2026-03-01T13:50:03.001Z is after the position "
       "2026-03-01T13:50:03.000Z: moving forward never delivers the events in "
       "between; add --skip-forward to do it all the same"},
      {"rewind forward allowed", forwardAllowed, After(kEvents[2]), {},
       exporter::Cursor{kEvents[2].time_ms + 1, {}}, {}, true,
       "position: 2026-03-01T13:50:03.001Z (1772373003001 ms); the camera "
       "delivers every event from then on again"},
      {"skip", Asked("skip"), After(kEvents[0]), {}, After(kEvents[1]),
       {"cam-1:e2"}, true,
       "parked cam-1:e2 of 2026-03-01T13:50:02.000Z; the camera goes on after "
       "it"},
      {"skip with nothing waiting", Asked("skip"), After(kEvents[2]), {},
       After(kEvents[2]), {}, false,
       "no undelivered event after the position: nothing to skip"},
      {"drop one", dropOne, After(kEvents[0]), two, After(kEvents[0]),
       {"cam-1:p2"}, true, "dropped 1 parked events; 1 left"},
      {"drop one not parked", dropMissing, After(kEvents[0]), two,
       After(kEvents[0]), {"cam-1:p1", "cam-1:p2"}, false,
       "no parked event has the delivery ID cam-1:nope"},
      {"drop all", dropAll, After(kEvents[0]), two, After(kEvents[0]), {},
       true, "dropped 2 parked events; 0 left"},
      {"redeliver", Asked("redeliver"), After(kEvents[0]), two,
       After(kEvents[0]), {}, true,
       "redelivered cam-1:p1\nredelivered cam-1:p2"},
      // A running camera has its camera already: taking over happens at a
      // start.
      {"claim", Asked("claim"), After(kEvents[0]), two, After(kEvents[0]),
       {"cam-1:p1", "cam-1:p2"}, true,
       "the camera belongs to this state directory"},
      {"unknown", Asked("reboot"), After(kEvents[0]), two, After(kEvents[0]),
       {"cam-1:p1", "cam-1:p2"}, false,
       "request ab12 cannot be read: nothing done"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears the previous case's outcome, cursor and parked list; the lock must then still be kept
    // before the new files are written.
    std::filesystem::remove_all(State());
    ASSERT_FALSE(lock_.Keep());
    Start(tc.cursor, tc.parked);
    Ask(tc.request);
    CarryOut(platform::FileSystem::Default());
    EXPECT_TRUE(Cursor().Equal(tc.wantCursor));
    EXPECT_EQ(ParkedIDs(), tc.wantParked);
    const exporter::Outcome o = Outcome("ab12");
    EXPECT_EQ(o.OK, tc.wantOK);
    EXPECT_EQ(o.Text, tc.wantText);
    EXPECT_EQ(o.Command, tc.request.Command);
    EXPECT_EQ(o.DoneMS, kWallMS);
    EXPECT_FALSE(Waiting());
  }
  // The skipped event's parked copy is the body a delivery would send.
  EXPECT_THAT(webhook_.IDs(), ElementsAre("cam-1:p1", "cam-1:p2"));
}

// A redelivery stops at the first refusal, which becomes that event's last
// error; what was accepted leaves the list.
TEST_F(RequestsTest, RedeliveryStopsAtTheFirstRefusal) {
  // The second post is the one for p2. By then p1 is accepted, so 3 listed less 1 accepted gives
  // the "2 events stay parked" in the outcome, and p3 is never posted.
  webhook_.AnswerAttempt(2, 422);
  Start(After(kEvents[0]), {Parked("cam-1:p1", 10), Parked("cam-1:p2", 20),
                            Parked("cam-1:p3", 30)});
  Ask(Asked("redeliver"));
  CarryOut(platform::FileSystem::Default());
  EXPECT_THAT(webhook_.IDs(), ElementsAre("cam-1:p1", "cam-1:p2"));
  EXPECT_THAT(ParkedIDs(), ElementsAre("cam-1:p2", "cam-1:p3"));
  const exporter::Outcome o = Outcome("ab12");
  EXPECT_FALSE(o.OK);
  EXPECT_EQ(o.Text,
            "redelivered cam-1:p1\nredeliver cam-1:p2: post webhook: HTTP 422; "
            "2 events stay parked");
  exporter::ParkedList list;
  ASSERT_FALSE(exporter::LoadParked(Path("parked.jsonl"), &list,
                                    platform::FileSystem::Default()));
  // The new failure is edited into the list in memory and reaches the file with the same write
  // that removes p1. The event after it, never tried, keeps its 3 attempts.
  EXPECT_EQ(list.events[0].Attempts, 4);
  EXPECT_EQ(list.events[0].LastError, "post webhook: HTTP 422");
  EXPECT_EQ(list.events[0].LastFailureMS, kWallMS);
  EXPECT_EQ(list.events[1].Attempts, 3);
}

// Killed at any step and started again, the camera carries out each
// request exactly once: skip never parks a second event nor moves the
// cursor twice, rewind and drop end as if run once, and redelivery leaves
// an empty list.
TEST_F(RequestsTest, KilledAtAnyStepEachRequestTakesEffectOnce) {
  exporter::Request rewind = Asked("rewind");
  rewind.ToMS = kEvents[0].time_ms;
  exporter::Request drop = Asked("drop");
  drop.All = true;
  struct Case {
    const char* name;
    exporter::Request request;
    exporter::Cursor wantCursor;
    std::vector<std::string> wantParked;
  };
  // Skip depends on its target being saved first: killed after the cursor has moved to e2, a
  // second run that searched again would find e3 and park that too. Rewind starts at e1's own
  // time, so its wanted cursor differs from the starting one only in having no ID.
  const Case cases[] = {
      {"skip", Asked("skip"), After(kEvents[1]), {"cam-1:p1", "cam-1:e2"}},
      {"rewind", rewind, exporter::Cursor{kEvents[0].time_ms, {}}, {"cam-1:p1"}},
      {"drop all", drop, After(kEvents[0]), {}},
      {"redeliver", Asked("redeliver"), After(kEvents[0]), {}},
  };
  for (const Case& tc : cases) {
    for (int steps = 0;; ++steps) {
      SCOPED_TRACE(std::string(tc.name) + ", killed after step " +
                   std::to_string(steps));
      std::filesystem::remove_all(State());
      ASSERT_FALSE(lock_.Keep());
      Start(After(kEvents[0]), {Parked("cam-1:p1", 10)});
      Ask(tc.request);
      DyingFileSystem dying(steps);
      CarryOut(&dying);
      // The restart. If the outcome was recorded before the kill, this run only removes the
      // request; otherwise it carries the request out again, using the saved targets if there are
      // any.
      CarryOut(platform::FileSystem::Default());
      EXPECT_TRUE(Cursor().Equal(tc.wantCursor));
      EXPECT_EQ(ParkedIDs(), tc.wantParked);
      // The text is not compared, as it can depend on where the kill fell: a redelivery repeated
      // after the list was emptied finds nothing to send and answers with an empty text. Nor are
      // the posts counted, since an event accepted before the kill may be sent again.
      EXPECT_TRUE(Outcome("ab12").OK);
      EXPECT_FALSE(Waiting());
      // Ends the case at the first count that let the whole run through, so no number of steps has
      // to be written down here.
      if (!dying.died()) break;
    }
  }
}

}  // namespace
}  // namespace tavesk
