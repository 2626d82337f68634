// Parking seen from the outside of a run of poll cycles: which events the
// webhook got, which were parked and where the cursor ended.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter.h"
#include "exporter/testing/fake_servers.h"
#include "gtest/gtest.h"

namespace exporter {
namespace {

// Only the ID and the time differ between these events; channel, type and state are fixed. Webhook
// bodies can therefore be rebuilt from a case's own event list.
Event Ev(std::string id, std::int64_t timeMS) {
  return Event{std::move(id), timeMS, 0, "motion", false};
}

// The stop test gives b the refusal: a before it moves the cursor to time 1, and c after it is the
// later event whose acceptance lets b be parked.
std::vector<Event> abcOf() { return {Ev("a", 1), Ev("b", 2), Ev("c", 3)}; }

// A parked list in memory, as a parking lot keeps it; its n-th Park fails
// with parkErrors[n] when that is not empty. Checks that each Park is
// followed by Kept or Unpark before the next.
class FakeLot final : public ParkingLot {
 public:
  // A failed Park leaves `open_` false, so the caller owes neither Kept nor Unpark for it and may
  // park again at once. After a successful one, a further Park fails the test until one of the two
  // has come.
  platform::Error Park(const ParkedEvent& ev) override {
    EXPECT_FALSE(open_) << "parked again before Kept or Unpark";
    // Failed calls count too, which is what moves the list of errors along: with parkErrors =
    // {ioError} the first Park fails and the second one succeeds.
    const std::size_t n = parks_++;
    // Both an index past the end and an empty string mean success, so a case lists only the calls
    // that are to fail.
    if (n < parkErrors.size() && !parkErrors[n].empty()) {
      return platform::Error::Msg(parkErrors[n]);
    }
    open_ = true;
    // An event whose delivery ID is on the list already is not added twice, and Park still
    // succeeds. Remembering which of the two happened keeps Unpark from removing an entry that an
    // earlier Park had added.
    appended_ = std::none_of(listed.begin(), listed.end(), [&](const ParkedEvent& p) {
      return p.DeliveryID == ev.DeliveryID;
    });
    if (appended_) listed.push_back(ev);
    return platform::Error();
  }
  void Kept(const ParkedEvent&) override {
    EXPECT_TRUE(open_) << "kept without a park";
    open_ = false;
  }
  platform::Error Unpark(const ParkedEvent&) override {
    EXPECT_TRUE(open_) << "taken back without a park";
    open_ = false;
    // The entry to take back is the last one, because no other Park may come between a Park and
    // its Unpark.
    if (appended_) listed.pop_back();
    return platform::Error();
  }

  // Entries stay as they were when Park was called, in the order of the calls; the tests read them
  // directly after the cycles.
  std::vector<ParkedEvent> listed;
  // Must be filled before the first Park, since entry n is matched with the n-th call counted from
  // 0.
  std::vector<std::string> parkErrors;

 private:
  std::size_t parks_ = 0;
  // True from a successful Park until Kept or Unpark settles it.
  bool open_ = false;
  bool appended_ = false;
};

// The webhook's answer to the n-th request for one delivery ID (from 0).
using Answer = std::function<int(const std::string& id, std::size_t n)>;

// Builds an answer that accepts every delivery ID but `refused`. The lambda holds copies of both
// arguments, since it is called long after this function has returned.
Answer Refuse(const std::string& refused, std::vector<int> statuses) {
  return [refused, statuses](const std::string& id, std::size_t n) {
    if (id != refused) return 200;
    // The last status repeats for ever: with {400, 400, 400, 200} requests 0 to 2 get 400, and
    // request 3 and later ones get 200. The list must hold at least one status, because size() - 1
    // wraps round on an empty one.
    return statuses[std::min(n, statuses.size() - 1)];
  };
}

// A recorder that answers every page with `events`, a webhook that
// answers as `answer` says, and an exporter pointed at them.
struct ParkingRig {
  ParkingRig(const std::vector<Event>& events, Answer answer, Parking* parking)
      : recorder(test_support::Replies({{200, platform::json::Marshal(events)}}),
                 test_support::kKeepAlive),
        webhook(
            [this, answer](std::size_t, const test_support::Received& req) {
              const std::string id = req.Header("X-Omrik-Delivery-Id");
              // Held while `answer` runs as well, so the count and the answer belong together; an
              // answer that blocks also holds up the webhook's other requests.
              std::lock_guard<std::mutex> lock(mu);
              // A new ID starts at 0 in the map, so the first request for it is number 0. The
              // count runs on across poll cycles, because the rig lives through all cycles of a
              // case.
              return test_support::Reply(answer(id, tries[id]++));
            },
            test_support::kKeepAlive) {
    e.Client = &client;
    e.OmrikBaseURL = recorder.URL();
    e.WebhookURL = webhook.URL("/hook");
    e.CameraID = "cam";
    e.Parking = parking;
  }

  // Delivery IDs in the order the webhook accepted them, repeats included.
  std::vector<std::string> Accepted() {
    std::vector<std::string> accepted;
    for (const test_support::Received& r : webhook.requests()) {
      // A refused request is recorded by the server too, but only an answer of exactly 200 counts
      // as an acceptance here.
      if (r.status == 200) accepted.push_back(r.Header("X-Omrik-Delivery-Id"));
    }
    return accepted;
  }

  // This and `tries` are declared before the servers, so they exist before the webhook's handler
  // can run and are destroyed only after the webhook is gone.
  std::mutex mu;
  std::map<std::string, std::size_t> tries;  // guarded by mu
  test_support::Server recorder;
  test_support::Server webhook;
  // Declared after the servers and so destroyed before them, which closes its connections while
  // both servers still stand.
  platform::Client client;
  Exporter e;
};

// Each case plays a number of cycles with one lot and one Parking, so refusals add up from cycle
// to cycle. An event missing from wantAccepted although the webhook would take it, such as c
// behind a waiting b, was never sent.
TEST(Parking, RefusedEventsAreParkedOnlyOnceTheWebhookProvesItWorks) {
  struct Case {
    const char* name;
    int threshold;
    std::vector<Event> events;
    Answer answer;
    int cycles;
    // Handed to the lot, one entry for each Park call; left empty, no Park fails.
    std::vector<std::string> parkErrors = {};
    // Every acceptance, in order: no event goes twice.
    std::vector<std::string> wantAccepted;
    std::vector<std::string> wantParked;
    // The time of the last event passed, with the IDs seen at that time. After b is parked and c
    // is delivered it is (3, [c]), so b is not offered again from the event list.
    Cursor wantCursor;
    std::string wantLastErr = "";  // of the last cycle
    std::int64_t wantAttempts = 0;  // of the parked event; 0: the threshold
  };
  const std::vector<Event> abc = {Ev("a", 1), Ev("b", 2), Ev("c", 3)};
  const std::vector<Event> abcd = {Ev("a", 1), Ev("b", 2), Ev("c", 3), Ev("d", 4)};
  // Ten errors outnumber the five cycles of the cases that use them, so the list never takes the
  // event there.
  const std::vector<std::string> full(10, "parked list is full");
  const std::string ioError = "append parked: write parked.jsonl: I/O error";
  // In the case with {400, 400, 400, 200}, b is refused once in each of three cycles. In the third
  // it is due, c is accepted, and b's next request is number 3, which gets 200: the order is a, c,
  // b. With one failed append at threshold 3, the third refusal cannot be parked, so the fourth
  // cycle refuses b again and parks it with 4 attempts.
  const Case cases[] = {
      {.name = "two refusals are not yet enough",
       .threshold = 3, .events = abc, .answer = Refuse("cam:b", {400}), .cycles = 2,
       .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "the third refusal parks it once the next one is accepted",
       .threshold = 3, .events = abc, .answer = Refuse("cam:b", {422}), .cycles = 3,
       .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b"},
       .wantCursor = {3, {"c"}}},
      {.name = "at 1 the first refusal parks it once the next one is accepted",
       .threshold = 1, .events = abcd, .answer = Refuse("cam:b", {422}), .cycles = 1,
       .wantAccepted = {"cam:a", "cam:c", "cam:d"}, .wantParked = {"cam:b"},
       .wantCursor = {4, {"d"}}},
      // The one case where two events go out of order: the webhook began
      // to accept between the due event and the one after it.
      {.name = "offered once more after the next one, a due event that is "
               "accepted is delivered, not parked",
       .threshold = 3, .events = abc, .answer = Refuse("cam:b", {400, 400, 400, 200}),
       .cycles = 3, .wantAccepted = {"cam:a", "cam:c", "cam:b"},
       .wantParked = {}, .wantCursor = {3, {"c"}}},
      {.name = "at 1, accepted on the second offer, it is taken back off the list",
       .threshold = 1, .events = abcd, .answer = Refuse("cam:b", {400, 200}),
       .cycles = 2, .wantAccepted = {"cam:a", "cam:c", "cam:b", "cam:d"},
       .wantParked = {}, .wantCursor = {4, {"d"}}},
      {.name = "failing the second offer in a way worth retrying, it stays parked",
       .threshold = 3, .events = abc, .answer = Refuse("cam:b", {400, 400, 400, 503, 400}),
       .cycles = 3, .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b"},
       .wantCursor = {3, {"c"}}},
      {.name = "a webhook that refuses everything parks nothing",
       .threshold = 3, .events = abc,
       .answer = [](const std::string&, std::size_t) { return 401; },
       .cycles = 6, .wantAccepted = {}, .wantParked = {},
       .wantCursor = {0, {}}, .wantLastErr = "post webhook: HTTP 401"},
      {.name = "at 1 a webhook that refuses everything parks nothing",
       .threshold = 1, .events = abc,
       .answer = [](const std::string&, std::size_t) { return 401; },
       .cycles = 3, .wantAccepted = {}, .wantParked = {},
       .wantCursor = {0, {}}, .wantLastErr = "post webhook: HTTP 401"},
      {.name = "failures worth retrying never count and break the row",
       .threshold = 3, .events = abc,
       .answer = Refuse("cam:b", {400, 400, 503, 408, 429, 400, 400}),
       .cycles = 7, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "the row goes on after those failures",
       .threshold = 3, .events = abc,
       .answer = Refuse("cam:b", {400, 400, 503, 408, 429, 400, 400}),
       .cycles = 8, .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b"},
       .wantCursor = {3, {"c"}}},
      {.name = "the newest event waits for one after it",
       .threshold = 3, .events = {Ev("a", 1), Ev("b", 2)},
       .answer = Refuse("cam:b", {400}), .cycles = 5,
       .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "at 1 the newest event waits for one after it",
       .threshold = 1, .events = {Ev("a", 1), Ev("b", 2)},
       .answer = Refuse("cam:b", {400}), .cycles = 3,
       .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "two refused in a row: the first waits",
       .threshold = 3, .events = {Ev("a", 1), Ev("b", 2), Ev("b2", 3), Ev("c", 4)},
       .answer = [](const std::string& id, std::size_t) {
         // c would be accepted here, yet wantAccepted holds only a: with b2 refused as well,
         // nothing proves that the webhook works, and c is not tried in their place.
         return id == "cam:b" || id == "cam:b2" ? 400 : 200;
       },
       .cycles = 5, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "at 1 two refused in a row: the first waits",
       .threshold = 1, .events = {Ev("a", 1), Ev("b", 2), Ev("b2", 3), Ev("c", 4)},
       .answer = [](const std::string& id, std::size_t) {
         return id == "cam:b" || id == "cam:b2" ? 400 : 200;
       },
       .cycles = 3, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "an ID that cannot be a header value counts",
       .threshold = 3, .events = {Ev("a", 1), Ev("b\n", 2), Ev("c", 3)},
       .answer = [](const std::string&, std::size_t) { return 200; },
       .cycles = 3, .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b\n"},
       .wantCursor = {3, {"c"}}},
      // A full list or a failed append stops the camera at the event as
      // without parking: nothing after it goes out, so nothing goes twice
      // and, once the list takes it, nothing has changed places.
      {.name = "a full list stops the camera at the due event",
       .threshold = 3, .events = abc, .answer = Refuse("cam:b", {400}), .cycles = 5,
       .parkErrors = full, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}},
       .wantLastErr = "post webhook: HTTP 400; not parked: parked list is full"},
      {.name = "at 1 a full list stops the camera at the due event",
       .threshold = 1, .events = abc, .answer = Refuse("cam:b", {400}), .cycles = 5,
       .parkErrors = full, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}},
       .wantLastErr = "post webhook: HTTP 400; not parked: parked list is full"},
      {.name = "a failed append stops the camera until one succeeds",
       .threshold = 3, .events = abcd, .answer = Refuse("cam:b", {400}), .cycles = 4,
       .parkErrors = {ioError}, .wantAccepted = {"cam:a", "cam:c", "cam:d"},
       .wantParked = {"cam:b"}, .wantCursor = {4, {"d"}}, .wantAttempts = 4},
      {.name = "at 1 a failed append stops the camera until one succeeds",
       .threshold = 1, .events = abcd, .answer = Refuse("cam:b", {400}), .cycles = 3,
       .parkErrors = {ioError, ioError}, .wantAccepted = {"cam:a", "cam:c", "cam:d"},
       .wantParked = {"cam:b"}, .wantCursor = {4, {"d"}}, .wantAttempts = 3},
      {.name = "at 1 a failed append ends the cycle with why",
       .threshold = 1, .events = abcd, .answer = Refuse("cam:b", {400}), .cycles = 2,
       .parkErrors = {ioError, ioError}, .wantAccepted = {"cam:a"},
       .wantParked = {}, .wantCursor = {1, {"a"}},
       .wantLastErr = "post webhook: HTTP 400; not parked: " + ioError},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeLot lot;
    // Set before the first cycle, because the lot looks at its errors from the first Park on.
    lot.parkErrors = tc.parkErrors;
    // Created once per case and not once per cycle; a fresh one each time would lose the count of
    // refusals, and a threshold of 3 would never be reached.
    Parking parking(tc.threshold, &lot);
    ParkingRig rig(tc.events, tc.answer, &parking);

    Cursor cursor;
    platform::Error err;
    for (int i = 0; i < tc.cycles; ++i) {
      Cursor next;
      // The bound 9999 lies far above the event times, which end at 4, so it holds no event back.
      err = rig.e.PollOnce(platform::Context::Background(), cursor, 9999, &next);
      // Taken over after a failed cycle too, since `next` then holds the progress made before the
      // failure; without that, a would be delivered again in the next cycle.
      cursor = std::move(next);
    }
    // `err` is overwritten by each cycle, so this sees only the last one; an empty wantLastErr
    // means that it ended without an error.
    EXPECT_EQ(err.message(), tc.wantLastErr);
    EXPECT_TRUE(cursor.Equal(tc.wantCursor)) << cursor.FromMS;
    EXPECT_EQ(rig.Accepted(), tc.wantAccepted);
    std::vector<std::string> parked;
    for (const ParkedEvent& p : lot.listed) parked.push_back(p.DeliveryID);
    EXPECT_EQ(parked, tc.wantParked);
    if (lot.listed.empty()) continue;
    const ParkedEvent& p = lot.listed[0];
    // In each case that parks something, the parked event is the second one, at time 2.
    EXPECT_EQ(p.TimeMS, 2);
    // The entry is stored at Park, so the extra offer after the next event's acceptance does not
    // raise the number. That is why a threshold of 3 gives 3 although b was sent four times.
    EXPECT_EQ(p.Attempts, tc.wantAttempts != 0 ? tc.wantAttempts : tc.threshold);
    // Equal times are allowed, as with a threshold of 1 the first failure is also the last.
    EXPECT_LE(p.FirstFailureMS, p.LastFailureMS);
    // The stored body must be the full webhook payload of the second event, byte for byte, and not
    // just the event.
    EXPECT_EQ(p.Body, platform::json::Marshal(WebhookPayload{
                          std::string(kPluginID), "cam", p.DeliveryID,
                          tc.events[1]}));
  }
}

// Counts the failed deliveries it is told of.
class FailureCount final : public CycleObserver {
 public:
  void DeliveryFailed(const WebhookPayload&, sidecar::Outcome::Kind) override { ++failed; }
  int failed = 0;
};

// A stop while the due event is offered once more is no failure of the
// webhook's, as for its first offer; the event stays parked.
TEST(Parking, AStopDuringTheSecondOfferIsNoDeliveryFailure) {
  auto [ctx, cancel] = platform::WithCancel(platform::Context::Background());
  // A plain copy for the lambda below to capture; older language standards do not let a lambda
  // capture a structured binding.
  std::function<void()> cancelNow = cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  const Answer answer = [&](const std::string& id, std::size_t n) {
    if (id != "cam:b") return 200;
    // With the threshold of 1 used below, this one refusal already makes b due.
    if (n == 0) return 400;
    // Cancelling first and then holding the answer back makes the stop end the request, and not
    // the 200 that follows.
    cancelNow();
    std::unique_lock<std::mutex> lock(mu);
    // The wait is bounded so that a client deaf to the cancellation fails the test and does not
    // hang it: b would then be accepted, taken off the list, and the size check below would fail.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    return 200;
  };
  FakeLot lot;
  Parking parking(1, &lot);
  // Declared after the mutex, the condition variable and the flag, so the servers are gone before
  // the variables that the handler uses.
  ParkingRig rig(abcOf(), answer, &parking);
  FailureCount observer;
  rig.e.Observer = &observer;
  Cursor next;
  platform::Error err = rig.e.PollOnce(ctx, Cursor{}, 9999, &next);
  {
    std::lock_guard<std::mutex> lock(mu);
    // Lets the handler finish before the rig is destroyed; otherwise it would sit out its ten
    // seconds.
    released = true;
  }
  cv.notify_all();
  // The stop comes when b is already parked and c delivered, so the cycle is expected to end
  // without an error.
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(observer.failed, 1);  // the first offer's refusal
  ASSERT_EQ(lot.listed.size(), 1u);
  EXPECT_EQ(lot.listed[0].DeliveryID, "cam:b");
  // The cursor has passed c at time 3, and the cut-off offer does not move it back to b.
  EXPECT_TRUE(next.Equal(Cursor{3, {"c"}})) << next.FromMS;
}

}  // namespace
}  // namespace exporter
