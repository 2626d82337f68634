/*
 * Exercises the ledger by recording hand-built requests and comparing the verdicts, counts and ID
 * lists that come back. Body and Make build a request whose headers agree with its body,
 * SignStandard adds the Standard Webhooks headers, and the tests then spoil single parts of it. A
 * ledger remembers what it accepted, so the order of Record calls within a test decides which
 * verdicts are duplicates or out of order and what the final counts are. The last test needs no
 * ledger and formats a verdict filled in by hand.
 */
#include "receiver/ledger.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "platform/hmac.h"

namespace tools::receiver {
namespace {

// Body writes the same ID out in its text; changing one without the other makes header and body
// disagree.
constexpr char kPlugin[] = "com.velquor.tavesk";

// The text is compact and in the member order that the payload reader demands. The camera and ID
// go in unescaped, so a quote or backslash in either would break the JSON. The delivery ID joins
// the two with a colon: camera cam and ID 1 give cam:1.
std::string Body(const std::string& camera, const std::string& id,
                 std::int64_t time_ms) {
  return R"({"plugin_id":"com.velquor.tavesk","camera_id":")" + camera +
         R"(","delivery_id":")" + camera + ":" + id + R"(","event":{"id":")" +
         id + R"(","time_ms":)" + std::to_string(time_ms) +
         R"(,"channel":0,"event_type":"motion","active":true}})";
}

// The signature covers the body as it is here, so a test that changes the body afterwards holds a
// signature that no longer matches. With an empty secret the header stays unset, which a ledger
// with secrets reports as kMissing and not as kBad.
Delivery Make(const std::string& camera, const std::string& id,
              std::int64_t time_ms, const std::string& secret = "") {
  Delivery d;
  d.body = Body(camera, id, time_ms);
  d.content_type = "application/json";
  d.plugin = kPlugin;
  d.delivery_id = camera + ":" + id;
  if (!secret.empty()) {
    d.signature = "sha256=" + platform::HmacSha256Hex(secret, d.body);
  }
  return d;
}

TEST(LedgerTest, ReportsDuplicatesAndKeepsFirstArrivals) {
  Ledger ledger({});
  EXPECT_EQ(ledger.Record(Make("cam", "1", 10), false).status, 204);
  EXPECT_EQ(ledger.Record(Make("cam", "2", 20), false).status, 204);
  Verdict again = ledger.Record(Make("cam", "1", 10), false);
  EXPECT_EQ(again.status, 204);
  EXPECT_TRUE(again.duplicate);
  EXPECT_FALSE(again.out_of_order);  // a re-delivery is not a reordering
  // The same event ID on another camera is another delivery.
  EXPECT_FALSE(ledger.Record(Make("cam2", "1", 5), false).duplicate);

  const std::vector<std::string> want = {"cam:1", "cam:2", "cam2:1"};
  EXPECT_EQ(ledger.deliveries(), want);
  // The repeat counts as received and as a duplicate but not as accepted: 4 received are 3
  // accepted and 1 duplicate.
  const Counts c = ledger.counts();
  EXPECT_EQ(c.received, 4);
  EXPECT_EQ(c.accepted, 3);
  EXPECT_EQ(c.duplicates, 1);
  EXPECT_EQ(c.out_of_order, 0);
}

TEST(LedgerTest, ReportsEventsEarlierThanTheCamerasLatest) {
  Ledger ledger({});
  struct Step {
    const char* camera;
    const char* id;
    std::int64_t time_ms;
    bool out_of_order;
  };
  const Step steps[] = {
      {"a", "1", 100, false}, {"a", "2", 100, false},  // equal is in order
      {"b", "1", 50, false},                           // cameras apart
      {"a", "3", 99, true},   {"a", "4", 100, false},  // latest stays 100
      {"a", "5", 101, false}, {"b", "2", 49, true},
  };
  for (const Step& s : steps) {
    Verdict v = ledger.Record(Make(s.camera, s.id, s.time_ms), false);
    EXPECT_EQ(v.status, 204);
    EXPECT_EQ(v.out_of_order, s.out_of_order) << s.camera << ":" << s.id;
  }
  // The two are a:3, at 99 after 100, and b:2, at 49 after 50. Event b:1 at 50 is in order
  // although camera a had reached 100, since the latest time is kept per camera.
  EXPECT_EQ(ledger.counts().out_of_order, 2);

  // Per camera: a re-delivery is a duplicate of its own camera; a request
  // failed by injection was not delivered and names no camera.
  EXPECT_TRUE(ledger.Record(Make("b", "1", 50), false).duplicate);
  EXPECT_EQ(ledger.Record(Make("c", "1", 1), true).status, 500);
  const auto cameras = ledger.cameras();
  ASSERT_EQ(cameras.size(), 2u);
  EXPECT_EQ(FormatCamera("a", cameras.at("a")),
            "camera a: delivered=5 duplicates=0 out_of_order=1");
  // The repeat of b:1 came after b:2 and adds to the duplicates only; delivered stays 2, and the
  // one late event is b:2.
  EXPECT_EQ(FormatCamera("b", cameras.at("b")),
            "camera b: delivered=2 duplicates=1 out_of_order=1");
}

TEST(LedgerTest, HeadersMatchTheBodyUpToTheSpacesHTTPDrops) {
  Ledger ledger({});
  // A camera ID " cam " stays in the body; its header arrives trimmed.
  Delivery d = Make(" cam ", "1", 10);
  // The delivery ID in the body is " cam :1". Without its leading space the header still matches;
  // without the inner space before the colon it does not, as HTTP trims only the ends of a header
  // value.
  d.delivery_id = "cam :1";
  EXPECT_EQ(ledger.Record(d, false).status, 204);
  d.delivery_id = "cam:1";
  EXPECT_EQ(ledger.Record(d, false).status, 400);
}

TEST(LedgerTest, ChecksSignatureThenRequestThenInjectsFailure) {
  const std::string secret = "It's a Secret to Everybody";
  Ledger ledger({secret});
  Delivery unsigned_d = Make("cam", "1", 10);
  Delivery tampered = Make("cam", "1", 10, secret);
  // The signature was made for time 10, and the body now says 11.
  tampered.body = Body("cam", "1", 11);
  Delivery mismatched = Make("cam", "1", 10, secret);
  mismatched.delivery_id = "cam:2";
  Delivery no_id = Make("cam", "1", 10, secret);
  no_id.delivery_id.reset();
  Delivery wrong_type = Make("cam", "1", 10, secret);
  wrong_type.content_type = "text/plain";
  Delivery wrong_plugin = Make("cam", "1", 10, secret);
  wrong_plugin.plugin = "other";

  EXPECT_EQ(ledger.Record(unsigned_d, false).signature, Signature::kMissing);
  EXPECT_EQ(ledger.Record(tampered, false).status, 401);
  // A bad signature is refused before the body is looked at.
  Delivery broken = tampered;
  broken.body = "{";
  EXPECT_EQ(ledger.Record(broken, false).status, 401);
  // These four are signed correctly and fail only the request checks. Injection is asked for as
  // well and must not show: those checks come first, so the answer is 400 and not 500.
  for (const Delivery* d : {&mismatched, &no_id, &wrong_type, &wrong_plugin}) {
    Verdict v = ledger.Record(*d, /*inject_failure=*/true);
    EXPECT_EQ(v.status, 400) << v.problem;
    EXPECT_FALSE(v.problem.empty());
  }
  Verdict injected = ledger.Record(Make("cam", "1", 10, secret), true);
  EXPECT_EQ(injected.status, 500);
  EXPECT_TRUE(injected.injected);
  // The retry after an injected failure is a first acceptance.
  Verdict retry = ledger.Record(Make("cam", "1", 10, secret), false);
  EXPECT_EQ(retry.status, 204);
  EXPECT_EQ(retry.signature, Signature::kOk);
  EXPECT_FALSE(retry.duplicate);

  const Counts c = ledger.counts();
  // Unsigned, tampered and broken fail the signature, four fail the request checks, one is failed
  // by injection and one is accepted: 3 + 4 + 1 + 1 = 9.
  EXPECT_EQ(c.received, 9);
  EXPECT_EQ(c.bad_signatures, 3);
  EXPECT_EQ(c.bad_requests, 4);
  EXPECT_EQ(c.injected_failures, 1);
  EXPECT_EQ(c.accepted, 1);
  EXPECT_EQ(FormatCounts(c),
            "received=9 accepted=1 duplicates=0 bad_signatures=3 "
            "bad_requests=4 out_of_order=0 injected_failures=1 "
            "bad_standard_signatures=0");
}

// The Standard Webhooks headers sign "<webhook-id>.<timestamp>.<body>".
void SignStandard(Delivery* d, const std::string& key, std::int64_t ts,
                  std::optional<std::string> id = std::nullopt) {
  // Without an id the delivery ID is used, and one of the two must be set because the ID is
  // dereferenced for the signed text below. The body is signed as it stands, so call this after
  // the last change to it.
  d->standard.id = id ? id : d->delivery_id;
  d->standard.timestamp = std::to_string(ts);
  d->standard.signature =
      "v1," + platform::Base64Encode(platform::HmacSha256(
                  key, *d->standard.id + "." + std::to_string(ts) + "." +
                           d->body));
}

// The standard headers are checked when present, after X-Omrik-Signature
// and before the request itself, and counted apart.
TEST(LedgerTest, ChecksStandardHeadersWhenPresent) {
  const std::string secret = "s3cret";
  constexpr std::int64_t kNow = 1765830067;
  Ledger ledger({secret});
  Delivery plain = Make("cam", "1", 10, secret);
  Delivery good = Make("cam", "2", 11, secret);
  // Exactly 300 seconds old on arrival, which still passes. The stale copy below keeps the
  // timestamp and signature but arrives one second later, at 301, and is refused.
  SignStandard(&good, secret, kNow - 300);
  good.arrived_s = kNow;
  Delivery stale = good;
  stale.arrived_s = kNow + 1;
  Delivery incomplete = good;
  incomplete.standard.timestamp.reset();
  Delivery other_id = Make("cam", "3", 12, secret);
  // The signature is made over cam:2 and so verifies, but the body and X-Omrik-Delivery-ID say
  // cam:3, which makes this a 400 and not a 401.
  SignStandard(&other_id, secret, kNow, "cam:2");
  other_id.arrived_s = kNow;
  Delivery bad_both = good;
  // Only X-Omrik-Signature is spoiled. The expected kOk for the standard headers shows that they
  // are judged even when the first signature already decides the 401.
  bad_both.signature = "sha256=00";
  // The ID is a two-byte UTF-8 letter, a space and a 4. Sent raw as webhook-id it is refused;
  // percent-escaped, as cam:%C3%A9%204, it matches the same delivery.
  Delivery unescaped = Make("cam", "\xC3\xA9 4", 13, secret);
  SignStandard(&unescaped, secret, kNow);
  unescaped.arrived_s = kNow;
  Delivery escaped = unescaped;
  SignStandard(&escaped, secret, kNow, "cam:%C3%A9%204");
  // Entries are separated by spaces and one match is enough: the first does not match, the second
  // has another version tag, and the third is the real signature.
  escaped.standard.signature = "v1,AAAA v2,x " + *escaped.standard.signature;

  struct Step {
    const char* name;
    const Delivery* d;
    int status;
    StandardSignature standard;
  };
  const Step steps[] = {
      {"without them", &plain, 204, StandardSignature::kAbsent},
      {"good, 5 minutes old", &good, 204, StandardSignature::kOk},
      {"over 5 minutes old", &stale, 401, StandardSignature::kStale},
      {"incomplete", &incomplete, 401, StandardSignature::kIncomplete},
      // The signature is good, but webhook-id names another delivery.
      {"another ID", &other_id, 400, StandardSignature::kOk},
      {"X-Omrik-Signature first", &bad_both, 401, StandardSignature::kOk},
      {"raw non-ASCII ID", &unescaped, 400, StandardSignature::kOk},
      {"escaped ID, several entries", &escaped, 204, StandardSignature::kOk},
  };
  for (const Step& s : steps) {
    const Verdict v = ledger.Record(*s.d, false);
    EXPECT_EQ(v.status, s.status) << s.name << ": " << v.problem;
    EXPECT_EQ(v.standard, s.standard) << s.name;
  }
  // The two bad standard signatures are stale and incomplete. bad_both counts as a bad signature
  // alone, other_id and unescaped are bad requests, and plain, good and escaped are accepted.
  const Counts c = ledger.counts();
  EXPECT_EQ(c.bad_standard_signatures, 2);
  EXPECT_EQ(c.bad_signatures, 1);
  EXPECT_EQ(c.bad_requests, 2);
  EXPECT_EQ(c.accepted, 3);
  // This request was accepted above, so it is a duplicate now, and its line must still show both
  // signature states.
  EXPECT_NE(FormatVerdict(ledger.Record(good, false), 0).find(" sig=ok std=ok"),
            std::string::npos);
}

// During a rotation the receiver holds both secrets: a request signed with
// either passes, one signed with neither does not, and a webhook-signature
// list passes when any entry matches any secret.
TEST(LedgerTest, AcceptsARequestSignedWithAnyOfItsSecrets) {
  constexpr std::int64_t kNow = 1765830067;
  Ledger ledger({"new-s3cret", "old-s3cret"});
  Delivery old_only = Make("cam", "1", 10, "old-s3cret");
  Delivery new_only = Make("cam", "2", 11, "new-s3cret");
  Delivery neither = Make("cam", "3", 12, "other");
  Delivery rotating = Make("cam", "4", 13, "new-s3cret");
  // X-Omrik-Signature uses the new secret and webhook-signature the old one, so the two checks may
  // pass with different secrets.
  SignStandard(&rotating, "old-s3cret", kNow);
  rotating.standard.signature = "v1,AAAA " + *rotating.standard.signature;
  rotating.arrived_s = kNow;
  Delivery standard_neither = rotating;
  // Only the standard headers are signed again, with a key the ledger lacks; X-Omrik-Signature is
  // kept from the copy and still passes. The ID cam:4 is accepted one step earlier, yet the answer
  // is 401, because signatures are checked before duplicates.
  SignStandard(&standard_neither, "other", kNow);
  struct Step {
    const Delivery* d;
    int status;
    Signature signature;
    StandardSignature standard;
  };
  const Step steps[] = {
      {&old_only, 204, Signature::kOk, StandardSignature::kAbsent},
      {&new_only, 204, Signature::kOk, StandardSignature::kAbsent},
      {&neither, 401, Signature::kBad, StandardSignature::kAbsent},
      {&rotating, 204, Signature::kOk, StandardSignature::kOk},
      {&standard_neither, 401, Signature::kOk, StandardSignature::kBad},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(*s.d->delivery_id);
    const Verdict v = ledger.Record(*s.d, false);
    EXPECT_EQ(v.status, s.status) << v.problem;
    EXPECT_EQ(v.signature, s.signature);
    EXPECT_EQ(v.standard, s.standard);
  }
}

TEST(LedgerTest, CountsEveryDeliveryUnderConcurrency) {
  Ledger ledger({});
  // Four senders deliver the same 50 events: each is accepted once.
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&ledger] {
      for (int i = 0; i < 50; ++i) {
        ledger.Record(Make("cam", std::to_string(i), i), false);
      }
    });
  }
  // The counts are final only once the senders have been joined, and destroying a std::thread that
  // is still joinable would end the program.
  for (std::thread& t : senders) t.join();
  const Counts c = ledger.counts();
  // Four senders of 50 events make 200 requests. Whichever sender is first with an event, the
  // other three are duplicates, so 50 and 150 do not depend on thread timing.
  EXPECT_EQ(c.received, 200);
  EXPECT_EQ(c.accepted, 50);
  EXPECT_EQ(c.duplicates, 150);
  EXPECT_EQ(ledger.deliveries().size(), 50u);
}

TEST(FormatVerdictTest, ShowsOneSafeLine) {
  Verdict v;
  v.status = 204;
  v.signature = Signature::kOk;
  // Holds a control byte and U+2028, the line separator, which could both upset a one-line
  // display. They must come out as visible escapes, while the ordinary space stays.
  v.delivery_id = "cam 1:a\x01\xE2\x80\xA8";
  // This is 1,700,000,000 seconds and 123 milliseconds after the Unix epoch, hence the .123Z
  // expected below.
  v.event_time_ms = 1'700'000'000'123;
  v.duplicate = true;
  const std::string line = FormatVerdict(v, 0);
  EXPECT_NE(line.find(R"( 204 "cam 1:a\x01\u2028" )"), std::string::npos)
      << line;
  EXPECT_NE(line.find(" event_time=2023-11-14T22:13:20.123Z sig=ok DUPLICATE"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace tools::receiver
