/*
 * Runs the events query over real HTTP against local test servers and checks both what was asked
 * and what came back. A test sets up an Exporter, Fetch turns it into an EventsQuery for
 * fetchEvents, and All or IDs walk the resulting page. The servers record requests and
 * connections, which the tests read after a fetch to judge the URL, the headers and the reuse of a
 * connection. Many tests reuse one EventPage across fetches on purpose, since a failed fetch must
 * leave it empty rather than holding the page before.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "exporter/events.h"
#include "exporter/exporter.h"
#include "exporter/testing/fake_servers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/escape.h"
#include "platform/url.h"

namespace exporter {
namespace {

using ::testing::IsEmpty;
using ::testing::StartsWith;

// The error `err` must be: "" for none, a text ending in "..." for any error
// that begins with the text before the dots, otherwise exactly that text.
void ExpectError(const platform::Error& err, const std::string& want) {
  // An empty text has to be tested first, as it means that no error may be present at all.
  if (want.empty()) {
    EXPECT_FALSE(err) << err.message();
  } else if (want.size() > 3 && want.ends_with("...")) {
    // Only the three dots are cut, so "decode events: ..." still demands the colon and the space
    // after it. The size check above makes a bare "..." an exact text instead of a prefix that
    // fits anything.
    EXPECT_THAT(err.message(), StartsWith(want.substr(0, want.size() - 3)));
  } else {
    EXPECT_EQ(err.message(), want);
  }
}

// Events are decoded twice: once to count them when the page is checked, and again here during the
// walk. Comparing the two numbers on each use catches a walk that stops early or runs on.
std::vector<Event> All(const EventPage& page) {
  std::vector<Event> events;
  // One Event serves the whole walk; Next resets it before decoding, so a member missing from one
  // event does not keep the value of the event before.
  Event ev;
  for (EventPage::Walk walk(page); walk.Next(&ev);) events.push_back(ev);
  EXPECT_EQ(static_cast<std::int64_t>(events.size()), page.size());
  return events;
}

// Goes through All, so the count is checked here too. An empty page, such as the one left by a
// failed fetch, gives an empty list.
std::vector<std::string> IDs(const EventPage& page) {
  std::vector<std::string> ids;
  for (const Event& ev : All(page)) ids.push_back(ev.ID);
  return ids;
}

// An exporter that asks the recorder at `base` for the events of camera
// "cam" through `client`.
Exporter CameraAt(const std::string& base, platform::Client* client) {
  // The exporter is handed the pointer and not a client of its own, so the client must outlive it.
  // Token and event type are left at their defaults.
  Exporter e;
  e.Client = client;
  e.OmrikBaseURL = base;
  e.CameraID = "cam";
  return e;
}

// The query of `e` for one page after `cursor` up to `toMS`.
platform::Error Fetch(const platform::Context& ctx, const Exporter& e,
                      const Cursor& cursor, std::int64_t toMS,
                      std::int64_t limit, EventPage* page) {
  // The query views the strings of `e` instead of copying the camera and type, which is enough
  // because the call ends before `e` can go away. The optional outcome is left out, so these tests
  // judge the returned error and the page alone.
  return fetchEvents(ctx,
                     EventsQuery{.Recorder = {e.Client, e.OmrikBaseURL,
                                              e.OmrikToken},
                                 .CameraID = e.CameraID,
                                 .EventType = e.EventType,
                                 .After = cursor,
                                 .ToMS = toMS,
                                 .Limit = limit},
                     page);
}

// What a recorder at "http://rec:8080" would be asked: `rec` stands in for
// it.
std::string Asked(const test_support::Server& rec) {
  // Gives the path and query of the latest request, without scheme and host. At least one request
  // must have arrived, since back() needs a non-empty list; after a fetch that failed before
  // sending, it would still show an older request.
  return rec.requests().back().target;
}

TEST(EventsURL, PathAndQuery) {
  struct Case {
    const char* name;
    std::string base = "http://rec:8080";
    std::string camera = "cam";
    std::string type = "";
    Cursor cursor = {};
    std::int64_t toMS = 1000;
    std::int64_t limit = 100;
    std::string want;  // the URL, or the error as for ExpectError
  };
  // The encoder sorts parameters by name. In the wanted URLs after_id therefore comes before this
  // text and type after it, while site falls between limit and to.
  const std::string q = "?from=0&limit=100&to=1000";
  // A space is escaped differently in the two halves of the URL: camera "cam /2" becomes
  // cam%20%2F2 in the path, while the ID "a b&c" becomes a+b%26c in the query. The camera ID keeps
  // its outer spaces, but the event type is trimmed and left out when blank. Parameters on the
  // base URL survive unless the query sets the same name: from=7&from=8 gives way to the single
  // from=0, while z=2&z=1 stays in that order. A malformed one, bad=%zz, is dropped without
  // failing the request.
  const Case cases[] = {
      {.name = "base without path",
       .want = "http://rec:8080/api/plugin/events/cam" + q},
      {.name = "base path /",
       .base = "http://rec:8080/",
       .want = "http://rec:8080/api/plugin/events/cam" + q},
      {.name = "base path ending in three slashes",
       .base = "http://rec:8080/plugins///",
       .want = "http://rec:8080/plugins/api/plugin/events/cam" + q},
      {.name = "base path /plugins/",
       .base = "http://rec:8080/plugins/",
       .want = "http://rec:8080/plugins/api/plugin/events/cam" + q},
      {.name = "scheme in any case",
       .base = "HTTP://rec:8080/a%20b/",
       .want = "http://rec:8080/a%20b/api/plugin/events/cam" + q},
      {.name = "base path in its standard escaping, an escaped slash trimmed",
       .base = "http://rec:8080/a%20b,c%2F/",
       .want = "http://rec:8080/a%20b,c/api/plugin/events/cam" + q},
      {.name = "camera with space and slash",
       .camera = "cam /2",
       .want = "http://rec:8080/api/plugin/events/cam%20%2F2" + q},
      {.name = "camera of unreserved characters",
       .camera = "cam-1_a.b~c",
       .want = "http://rec:8080/api/plugin/events/cam-1_a.b~c" + q},
      {.name = "camera not trimmed, one escape per non-ASCII byte",
       .camera = " caf\xC3\xA9",
       .want = "http://rec:8080/api/plugin/events/%20caf%C3%A9" + q},
      {.name = "camera of delimiters",
       .camera = "?#%,;",
       .want = "http://rec:8080/api/plugin/events/%3F%23%25%2C%3B" + q},
      {.name = "cursor with IDs sends the last one",
       .cursor = {5, {"x", "y"}},
       .want = "http://rec:8080/api/plugin/events/cam"
               "?after_id=y&from=5&limit=100&to=1000"},
      {.name = "last ID query-escaped",
       .cursor = {5, {"a b&c"}},
       .want = "http://rec:8080/api/plugin/events/cam"
               "?after_id=a+b%26c&from=5&limit=100&to=1000"},
      {.name = "type trimmed",
       .type = " \tline cross\xC2\xA0",
       .want = "http://rec:8080/api/plugin/events/cam" + q +
               "&type=line+cross"},
      {.name = "blank type sends none",
       .type = " \t\xE3\x80\x80",
       .want = "http://rec:8080/api/plugin/events/cam" + q},
      {.name = "base query kept in sorted position",
       .base = "http://rec:8080/rec?site=x",
       .want = "http://rec:8080/rec/api/plugin/events/cam"
               "?from=0&limit=100&site=x&to=1000"},
      {.name = "base query parameter set here is replaced",
       .base = "http://rec:8080/?from=7&from=8&limit=1",
       .want = "http://rec:8080/api/plugin/events/cam" + q},
      {.name = "values of a base query parameter keep their order",
       .base = "http://rec:8080/?z=2&z=1",
       .want = "http://rec:8080/api/plugin/events/cam" + q + "&z=2&z=1"},
      {.name = "malformed base query parameter dropped, the others kept",
       .base = "http://rec:8080/?bad=%zz&keep=1",
       .want = "http://rec:8080/api/plugin/events/cam"
               "?from=0&keep=1&limit=100&to=1000"},
      {.name = "negative numbers",
       .cursor = {-5, {}},
       .toMS = -1,
       .limit = -3,
       .want = "http://rec:8080/api/plugin/events/cam?from=-5&limit=-3&to=-1"},
      {.name = "control character in the base URL",
       .base = "http://rec:8080/a\x01",
       .want = "parse omrik_base_url: ..."},
      {.name = "malformed escape in the base path",
       .base = "http://rec:8080/a%zz",
       .want = "parse omrik_base_url: ..."},
  };
  // An empty array is a valid page, so a case without a wanted error can fail only because of its
  // request.
  test_support::Server rec(test_support::Replies({{200, "[]"}}),
                           test_support::kKeepAlive);
  platform::Client client;
  const std::string stand_in = "http://rec:8080";
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Exporter e = CameraAt(tc.base, &client);
    if (tc.base.starts_with(stand_in) || tc.base.starts_with("HTTP://rec:8080")) {
      e.OmrikBaseURL = rec.URL() + tc.base.substr(stand_in.size());
    }
    e.CameraID = tc.camera;
    e.EventType = tc.type;
    EventPage page;
    platform::Error err =
        Fetch(platform::Context::Background(), e, tc.cursor, tc.toMS, tc.limit, &page);
    // A wanted text that starts with "http" is a URL; the wanted errors start with "parse". Only
    // the first kind may look at the recorded request, because a bad base URL fails before
    // anything is sent and the latest request would belong to an earlier case.
    if (tc.want.starts_with("http")) {
      ExpectError(err, "");
      EXPECT_EQ(Asked(rec), tc.want.substr(stand_in.size()));
    } else {
      ExpectError(err, tc.want);
    }
  }
}

// Whatever the camera ID holds, its segment decodes back to exactly it and
// stays one segment.
TEST(EventsURL, CameraSegmentDecodesToTheCameraID) {
  test_support::Server rec(test_support::Replies({{200, "[]"}}),
                           test_support::kKeepAlive);
  platform::Client client;
  Exporter e = CameraAt(rec.URL("/base"), &client);
  // Left unescaped, the slash would split the segment, ? and # would end the path, and the percent
  // sign would start an escape. The non-ASCII bytes have to come back unchanged as well.
  e.CameraID = "a/b?c#d%e;f,g h\xC3\xA9+&=:@.";
  EventPage page;
  ASSERT_FALSE(Fetch(platform::Context::Background(), e, Cursor{}, 1000, 100, &page));
  const std::string text = rec.URL() + Asked(rec);
  platform::URL u;
  ASSERT_FALSE(platform::ParseURL(text, &u)) << text;
  // The parsed path is already decoded, so the ID appears in it literally, slash included. This
  // alone cannot tell whether the ID was one segment, which the escaped form below settles.
  EXPECT_EQ(u.path, "/base/api/plugin/events/" + e.CameraID);
  std::string escaped = u.EscapedPath();
  // Keeps what follows the last slash of the escaped path. The whole ID is there only if its own
  // slash was sent as %2F; a raw one would leave just the part from "b" on.
  escaped.erase(0, escaped.rfind('/') + 1);
  std::string back;
  ASSERT_FALSE(platform::PathUnescape(escaped, &back));
  EXPECT_EQ(back, e.CameraID);
}

TEST(FetchEvents, SendsExactlyTheQueryAndTheTrimmedBearerToken) {
  test_support::Server rec(test_support::Replies({{200, "[]"}}), test_support::kKeepAlive);
  platform::Client client;
  const platform::Context ctx = platform::Context::Background();

  // What the HTTP client sends by itself, for comparison.
  platform::Request bare;
  // This request goes straight to the client, past fetchEvents. Its header names are the baseline,
  // so the test needs no fixed list of what the client adds by itself.
  ASSERT_FALSE(platform::NewRequest(ctx, "GET", rec.URL("/bare"), "", &bare));
  platform::Response resp;
  ASSERT_FALSE(client.Do(bare, &resp));
  std::vector<std::string> own = rec.requests().back().Names();
  std::vector<std::string> withAuth = own;
  withAuth.push_back("authorization");
  // The lists are compared element by element, so the added name has to be moved to its sorted
  // place.
  std::sort(withAuth.begin(), withAuth.end());

  struct Case {
    std::string token;
    std::string auth;  // empty: no Authorization header
  };
  // Only the ends of a token are trimmed: " \ttok en\n" keeps its inner space. A token that is
  // blank after trimming sends no header, not an empty Bearer.
  const Case cases[] = {
      {"tok", "Bearer tok"},
      {" \ttok en\n", "Bearer tok en"},
      {"", ""},
      {" \t", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE("token \"" + tc.token + "\"");
    Exporter e;
    e.Client = &client;
    e.OmrikBaseURL = rec.URL("/rec/");
    e.OmrikToken = tc.token;
    e.CameraID = "cam /2";
    e.EventType = " motion ";
    EventPage events;
    ExpectError(Fetch(ctx, e, Cursor{5, {"x", "y"}}, 1000, 100, &events), "");

    const test_support::Received got = rec.requests().back();
    // Several rules meet in this line: the base path /rec/ loses its last slash, only the last
    // cursor ID, y, is sent, and " motion " arrives trimmed.
    EXPECT_EQ(got.RequestLine(),
              "GET /rec/api/plugin/events/cam%20%2F2"
              "?after_id=y&from=5&limit=100&to=1000&type=motion HTTP/1.1");
    EXPECT_EQ(got.body, "");
    if (tc.auth.empty()) {
      // Equal lists mean that the query adds no header of its own, not just that Authorization is
      // absent.
      EXPECT_EQ(got.Names(), own);
    } else {
      EXPECT_EQ(got.Names(), withAuth);
      EXPECT_EQ(got.Header("Authorization"), tc.auth);
    }
  }
}

TEST(FetchEvents, JudgesStatusAndDecodesTheFirstValue) {
  struct Case {
    int status;
    std::string body;
    std::string wantErr;  // as for ExpectError
    std::vector<std::string> wantIDs = {};
  };
  // The status is judged first: 299 still counts as success, while 300 and 404 fail even with a
  // valid page as body. A 204 passes that check and then fails to decode, since an empty body
  // holds no value, unlike null or an empty array. Reading stops after the first value, so text or
  // a second array behind it does no harm. One bad element fails the whole page, as with {"id":7}
  // after a good event, while a missing id just leaves the ID empty.
  const Case cases[] = {
      {404, R"([{"id":"a"}])", "fetch events: HTTP 404"},
      {300, R"([{"id":"a"}])", "fetch events: HTTP 300"},
      {500, "", "fetch events: HTTP 500"},
      {299, R"([{"id":"a"}])", "", {"a"}},
      {200, R"([{"id":"b"},{"id":"a"}])", "", {"b", "a"}},  // order kept
      {200, "null", ""},
      {200, " [ ] ", ""},
      {204, "", "decode events: ..."},
      {200, R"({"id":"a"})", "decode events: ..."},
      {200, R"("a")", "decode events: ..."},
      {200, "[1]", "decode events: ..."},
      {200, R"([{"id":"a"})", "decode events: ..."},  // cut off
      {200, R"([{"id":"a"}] and then, "some" {text)", "", {"a"}},
      {200, R"([{"id":"a"}][{"id":"b"}])", "", {"a"}},
      {200, R"([{"time_ms":5}])", "", {""}},
      {200, R"([{"id":"a"},{"id":"b","channel":1.5}])", "decode events: ..."},
      {200, R"([{"id":"a"},{"id":"b","time_ms":"5"}])", "decode events: ..."},
      {200, R"([{"id":"a"},{"id":7}])", "decode events: ..."},
      {200, R"([{"id":"a","active":1}])", "decode events: ..."},
  };
  // Replies are queued in the order of the cases, so each case must cause exactly one request or
  // the later ones would get the wrong answer.
  std::vector<test_support::Reply> replies;
  for (const Case& tc : cases) replies.push_back({tc.status, tc.body});
  test_support::Server rec(test_support::Replies(replies), test_support::kKeepAlive);
  platform::Client client;

  const Exporter e = CameraAt(rec.URL(), &client);
  EventPage events;  // the previous case's page must go
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.status) + " " + tc.body);
    platform::Error err = Fetch(platform::Context::Background(), e,
                                        Cursor{}, 1000, 100, &events);
    ExpectError(err, tc.wantErr);
    // Cases with an error want no IDs, which shows that the page was cleared. The case with
    // channel 1.5, for instance, follows one that left a single event in `events`.
    EXPECT_EQ(IDs(events), tc.wantIDs);
  }
  // Neither a bad status nor an undecodable page makes the query ask again here.
  EXPECT_EQ(rec.count(), std::size(cases));
}

TEST(FetchEvents, KeepsEveryFieldOfAnEvent) {
  // The channel is the largest 64-bit signed integer, which a detour through a double would round
  // up to 2^63 and out of range. The unknown member "extra" must be skipped without an error.
  test_support::Server rec(test_support::Replies(
      {{200, R"([{"id":"a","time_ms":-5,"channel":9223372036854775807,)"
             R"("event_type":"line cross","active":true,"extra":[1]}])"}}), test_support::kKeepAlive);
  platform::Client client;
  const Exporter e = CameraAt(rec.URL(), &client);
  EventPage page;
  ExpectError(Fetch(platform::Context::Background(), e, Cursor{}, 1000,
                            100, &page),
              "");
  const std::vector<Event> events = All(page);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "a");
  EXPECT_EQ(events[0].TimeMS, -5);
  EXPECT_EQ(events[0].Channel, INT64_MAX);
  EXPECT_EQ(events[0].EventType, "line cross");
  EXPECT_TRUE(events[0].Active);
}

// The body is bounded so that a runaway answer cannot grow memory without
// limit; the bound is far above any real page.
TEST(FetchEvents, BodyLargerThanTheBoundFailsToDecode) {
  // Has to match kMaxEventsBody in events.cc, which is private to that file and so repeated here:
  // 8388608 bytes.
  constexpr std::size_t kBound = 8 << 20;
  // Builds a valid page of exactly `size` bytes by padding the one ID. The size must be at least
  // 11, the 8 bytes before the ID and the 3 after it, or the subtraction wraps around.
  auto page = [](std::size_t size) {
    const std::string open = R"([{"id":")", close = R"("}])";
    return open + std::string(size - open.size() - close.size(), 'x') + close;
  };
  test_support::Server rec(test_support::Replies({{200, page(kBound)}, {200, page(kBound + 1)}}), test_support::kKeepAlive);
  platform::Client client;
  const Exporter e = CameraAt(rec.URL(), &client);
  const platform::Context ctx = platform::Context::Background();

  EventPage got;
  ExpectError(Fetch(ctx, e, Cursor{}, 1000, 100, &got), "");
  const std::vector<Event> events = All(got);
  ASSERT_EQ(events.size(), 1u);
  // A page of exactly the bound still decodes in full: 8388608 bytes less the 11 around the ID
  // leave 8388597.
  EXPECT_EQ(events[0].ID.size(), kBound - 11);

  // Goes into the same page as the fetch that worked, so the empty list afterwards also shows that
  // the old event was dropped.
  ExpectError(Fetch(ctx, e, Cursor{}, 1000, 100, &got),
              "decode events: ...");
  EXPECT_THAT(IDs(got), IsEmpty());
}

// Each header line passed in `fields` must bring its own line end; the one added last forms the
// empty line that separates the headers from the body.
std::string Head(const std::string& fields) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + fields +
         "\r\n";
}

// The page is all the events query wants: once its value is complete the
// rest of the answer is neither waited for nor read, and a connection whose
// answer had not ended is not used again.
TEST(FetchEvents, StopsReadingAtTheEndOfThePage) {
  const std::string page = R"([{"id":"a"},{"id":"b"}])";
  const std::string len = std::to_string(page.size());
  struct Case {
    const char* name;
    test_support::RawAnswer answer;
    bool reusable;  // the answer ended with the page
  };
  // In the case with trailing bytes, 9 MiB follow the page, more than the 8 MiB bound, and the
  // fetch must still succeed because only bytes up to the end of the value count. Only the last
  // case ends its answer together with the page.
  const Case cases[] = {
      {"declared length longer than what is sent",
       {Head("Content-Length: 1000\r\n") + page}, false},
      {"chunked body that never ends",
       {Head("Transfer-Encoding: chunked\r\n") + "5\r\n" + page.substr(0, 5) +
        "\r\n" + std::to_string(page.size() - 5) + "\r\n" + page.substr(5) +
        "\r\n"},
       false},
      {"trailing bytes far past the body bound",
       {Head("Content-Length: " + std::to_string(page.size() + (9 << 20)) +
             "\r\n") +
        page + std::string(9 << 20, 'x')},
       false},
      {"exactly the page", {Head("Content-Length: " + len + "\r\n") + page}, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Server and client are new for each case, so no connection left over from another case can be
    // picked up.
    test_support::RawRecorder rec({tc.answer});
    platform::Client client;
    const Exporter e = CameraAt(rec.URL(), &client);
    // Far longer than a page takes on loopback; an answer left open would
    // hold the fetch until then.
    auto [ctx, cancel] = platform::WithTimeout(platform::Context::Background(),
                                               std::chrono::seconds(10));
    // The second fetch is there to show whether the client went back to the first one's
    // connection.
    for (int i = 0; i < 2; ++i) {
      EventPage events;
      ExpectError(Fetch(ctx, e, Cursor{}, 1000, 100, &events), "");
      EXPECT_EQ(IDs(events), (std::vector<std::string>{"a", "b"}));
    }
    const std::vector<int> conns = rec.connections();
    ASSERT_EQ(conns.size(), 2u);
    // Compares the connections of the two requests. One with part of an answer still to come must
    // not be reused, as those bytes would be taken for the start of the next answer.
    EXPECT_EQ(conns[0] == conns[1], tc.reusable);
    cancel();
  }
}

TEST(FetchEvents, PageCutOffBeforeItsEndFailsToDecode) {
  const std::string part = R"([{"id":"a"},{"id")";
  // The same 17 bytes are cut off under three ways of marking the end of a body: a length of 100
  // that is never reached, a chunked body without its final chunk, and a body that ends with the
  // connection. Chunk sizes are hexadecimal, so 11 stands for 17.
  const test_support::RawAnswer cases[] = {
      {Head("Content-Length: 100\r\n") + part, true},
      {Head("Transfer-Encoding: chunked\r\n") + "11\r\n" + part + "\r\n", true},
      {Head("Connection: close\r\n") + part, true},
  };
  for (const test_support::RawAnswer& answer : cases) {
    SCOPED_TRACE(answer.bytes);
    test_support::RawRecorder rec({answer});
    platform::Client client;
    const Exporter e = CameraAt(rec.URL(), &client);
    EventPage events;
    // The cut may surface as a body error or as an incomplete value found by Finish; fetchEvents
    // puts the same prefix on both.
    ExpectError(Fetch(platform::Context::Background(), e, Cursor{}, 1000,
                              100, &events),
                "decode events: ...");
    EXPECT_THAT(IDs(events), IsEmpty());
  }
}

// Checking a page of millions of events takes a while; a shutdown must not
// wait for it.
TEST(FetchEvents, NoResponseIsAFetchError) {
  // This server exists to show that nothing reaches it: its request count is checked at the end.
  test_support::Server rec(test_support::Accept(), test_support::kKeepAlive);
  platform::Client client;
  auto [cancelled, cancel] = platform::WithCancel(platform::Context::Background());
  cancel();

  struct Case {
    const char* name;
    std::string base;
    platform::Context ctx;
    std::string wantErr;
  };
  // The prefix tells how far a fetch got. A refused connection and a cancelled context fail in the
  // request and carry "fetch events", while a bad base URL fails earlier, when the URL is built,
  // and its error is passed on without that prefix.
  const Case cases[] = {
      {"connection refused",
       "http://127.0.0.1:" + std::to_string(test_support::ClosedPort()),
       platform::Context::Background(), "fetch events: ..."},
      {"cancelled context", rec.URL(), cancelled, "fetch events: ..."},
      {"base URL that does not parse", rec.URL() + "/\x7f",
       platform::Context::Background(), "parse omrik_base_url: ..."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Exporter e = CameraAt(tc.base, &client);
    EventPage events;
    ExpectError(Fetch(tc.ctx, e, Cursor{}, 1000, 100, &events), tc.wantErr);
    EXPECT_THAT(IDs(events), IsEmpty());
  }
  // Neither the cancelled context nor the malformed URL may lead to a request; the refused
  // connection goes to another port.
  EXPECT_EQ(rec.count(), 0u);
}

}  // namespace
}  // namespace exporter
