// Parking seen from the outside of a run of poll cycles: which events the
// webhook got, which were parked and where the cursor ended.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "exporter/exporter.h"
#include "exporter/testing/fake_servers.h"
#include "gtest/gtest.h"

namespace exporter {
namespace {

Event Ev(std::string id, std::int64_t timeMS) {
  return Event{std::move(id), timeMS, 0, "motion", false};
}

// Keeps what it is given; fails every Park with `fail` when set.
class FakeLot final : public ParkingLot {
 public:
  platform::Error Park(const ParkedEvent& ev) override {
    if (!fail.empty()) return platform::Error::Msg(fail);
    parked.push_back(ev);
    return platform::Error();
  }
  std::vector<ParkedEvent> parked;
  std::string fail;
};

// The webhook's answer to the n-th request for one delivery ID (from 0).
using Answer = std::function<int(const std::string& id, std::size_t n)>;

Answer Refuse(const std::string& refused, std::vector<int> statuses) {
  return [refused, statuses](const std::string& id, std::size_t n) {
    if (id != refused) return 200;
    return statuses[std::min(n, statuses.size() - 1)];
  };
}

TEST(Parking, RefusedEventsAreParkedOnlyOnceTheWebhookProvesItWorks) {
  struct Case {
    const char* name;
    std::vector<Event> events;
    Answer answer;
    int cycles;
    std::string lotFails = "";
    std::vector<std::string> wantAccepted;  // first acceptances, in order
    std::vector<std::string> wantParked;
    Cursor wantCursor;
    std::string wantLastErr = "";  // of the last cycle
  };
  const std::vector<Event> abc = {Ev("a", 1), Ev("b", 2), Ev("c", 3)};
  const Case cases[] = {
      {.name = "two refusals are not yet enough",
       .events = abc, .answer = Refuse("cam:b", {400}), .cycles = 2,
       .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "the third refusal parks it once the next one is accepted",
       .events = abc, .answer = Refuse("cam:b", {422}), .cycles = 3,
       .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b"},
       .wantCursor = {3, {"c"}}},
      // The one case where two events go out of order: the webhook began
      // to accept between the due event and the one after it.
      {.name = "offered once more after the next one, a due event that is "
               "accepted is delivered, not parked",
       .events = abc, .answer = Refuse("cam:b", {400, 400, 400, 200}),
       .cycles = 3, .wantAccepted = {"cam:a", "cam:c", "cam:b"},
       .wantParked = {}, .wantCursor = {3, {"c"}}},
      {.name = "refused again with a failure worth retrying, it is not parked",
       .events = abc, .answer = Refuse("cam:b", {400, 400, 400, 503, 400}),
       .cycles = 3, .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 503"},
      {.name = "a webhook that refuses everything parks nothing",
       .events = abc, .answer = [](const std::string&, std::size_t) { return 401; },
       .cycles = 6, .wantAccepted = {}, .wantParked = {},
       .wantCursor = {0, {}}, .wantLastErr = "post webhook: HTTP 401"},
      {.name = "failures worth retrying never count and break the row",
       .events = abc, .answer = Refuse("cam:b", {400, 400, 503, 408, 429, 400, 400}),
       .cycles = 7, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "the row goes on after those failures",
       .events = abc, .answer = Refuse("cam:b", {400, 400, 503, 408, 429, 400, 400}),
       .cycles = 8, .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b"},
       .wantCursor = {3, {"c"}}},
      {.name = "the newest event waits for one after it",
       .events = {Ev("a", 1), Ev("b", 2)}, .answer = Refuse("cam:b", {400}),
       .cycles = 5, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "two refused in a row: the first waits",
       .events = {Ev("a", 1), Ev("b", 2), Ev("b2", 3), Ev("c", 4)},
       .answer = [](const std::string& id, std::size_t) {
         return id == "cam:b" || id == "cam:b2" ? 400 : 200;
       },
       .cycles = 5, .wantAccepted = {"cam:a"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "post webhook: HTTP 400"},
      {.name = "an ID that cannot be a header value counts",
       .events = {Ev("a", 1), Ev("b\n", 2), Ev("c", 3)},
       .answer = [](const std::string&, std::size_t) { return 200; },
       .cycles = 3, .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {"cam:b\n"},
       .wantCursor = {3, {"c"}}},
      {.name = "a full parking lot stops the camera as before",
       .events = abc, .answer = Refuse("cam:b", {400}), .cycles = 4,
       .lotFails = "parked list is full",
       .wantAccepted = {"cam:a", "cam:c"}, .wantParked = {},
       .wantCursor = {1, {"a"}}, .wantLastErr = "park: parked list is full"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string page = platform::json::Marshal(tc.events);
    std::map<std::string, std::size_t> tries;
    test_support::Server recorder(test_support::Replies({{200, page}}),
                                  test_support::kKeepAlive);
    test_support::Server webhook(
        [&](std::size_t, const test_support::Received& req) {
          const std::string id = req.Header("X-Omrik-Delivery-Id");
          return test_support::Reply(tc.answer(id, tries[id]++));
        },
        test_support::kKeepAlive);
    platform::Client client;
    FakeLot lot;
    lot.fail = tc.lotFails;
    Parking parking(3, &lot);
    Exporter e;
    e.Client = &client;
    e.OmrikBaseURL = recorder.URL();
    e.WebhookURL = webhook.URL("/hook");
    e.CameraID = "cam";
    e.Parking = &parking;

    Cursor cursor;
    platform::Error err;
    for (int i = 0; i < tc.cycles; ++i) {
      Cursor next;
      err = e.PollOnce(platform::Context::Background(), cursor, 9999, &next);
      cursor = std::move(next);
    }
    EXPECT_EQ(err.message(), tc.wantLastErr);
    EXPECT_TRUE(cursor.Equal(tc.wantCursor)) << cursor.FromMS;
    std::vector<std::string> accepted;
    for (const test_support::Received& r : webhook.requests()) {
      const std::string id = r.Header("X-Omrik-Delivery-Id");
      if (r.status == 200 &&
          std::find(accepted.begin(), accepted.end(), id) == accepted.end()) {
        accepted.push_back(id);
      }
    }
    EXPECT_EQ(accepted, tc.wantAccepted);
    std::vector<std::string> parked;
    for (const ParkedEvent& p : lot.parked) parked.push_back(p.DeliveryID);
    EXPECT_EQ(parked, tc.wantParked);
    if (lot.parked.empty()) continue;
    const ParkedEvent& p = lot.parked[0];
    EXPECT_EQ(p.TimeMS, 2);
    EXPECT_EQ(p.Attempts, 3);
    EXPECT_LE(p.FirstFailureMS, p.LastFailureMS);
    EXPECT_EQ(p.Body, platform::json::Marshal(WebhookPayload{
                          std::string(kPluginID), "cam", p.DeliveryID,
                          tc.events[1]}));
  }
}

}  // namespace
}  // namespace exporter
