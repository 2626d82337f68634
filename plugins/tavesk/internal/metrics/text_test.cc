/*
 * Checks the two renderers by their output alone: a test fills a Figures, renders it to one string
 * and looks at lines or at the whole text, so label order, escaping and number format are part of
 * what is pinned. Idle gives a base with nothing counted, Everything switches on the families that
 * depend on the instance's state, and AllProcessFigures adds the optional process figures. Lines
 * and CommentLines cut the text up for the matchers. The time of writing is an argument, so no
 * result depends on the clock, and the tests share no state.
 */
#include "metrics/text.h"

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace metrics {
namespace {

using ::testing::Contains;
using ::testing::IsSupersetOf;

// Cuts at line feeds and drops them. A text that ends in a line feed gives no extra empty line:
// "a\nb\n" gives two. The result is the same without the last line feed, so a test that cares
// about it has to look at the text itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Keeps the "# HELP" and "# TYPE" lines in the order they were written, so comparing two results
// compares the order of the families too. A sample starts with its metric name, so a "#" inside a
// label value is not picked up.
std::vector<std::string> CommentLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("#")) out.push_back(line);
  }
  return out;
}

// Sets the three optional figures, without which their families would be missing from the text.
// The CPU time also tests a unit: 1'250'000 microseconds have to come out as 1.25 seconds, while
// bytes and descriptors are written as they stand.
ProcessUsage AllProcessFigures() {
  ProcessUsage p;
  p.cpuMicros = 1'250'000;
  p.residentBytes = 4096;
  p.openFds = 7;
  return p;
}

// The figures of an instance started at `startMS` that has counted nothing.
Figures Idle(std::int64_t startMS = 0) {
  Figures f;
  f.startTimeMS = startMS;
  return f;
}

// One input serves as camera and as version, so a single expected line covers both label
// positions. The whole line is compared: a line feed left unescaped would cut the sample in two,
// and the expected line would not be found.
TEST(RenderMetrics, LabelValuesAreEscapedAndReplacedAsTheFormatRequires) {
  struct Case {
    // Both are what remains after C++ has read the literal: "a\\\"b" is a, a backslash, a double
    // quote and b.
    std::string in, want;
  };
  // Some literals are split after a hex escape because the next letter is a hex digit too: "\xBC"
  // followed directly by "d" would be read as one longer escape.
  const Case cases[] = {
      {"cam-1", "cam-1"},
      {"", ""},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\\n", "\\\\n"},  // a backslash and an n, not a line feed
      {"tab\there\rcr", "tab\there\rcr"},
      {"Kamera S\xC3\xBC"
       "d \xE2\x80\x94 \xF0\x9F\x93\xB7",
       "Kamera S\xC3\xBC"
       "d \xE2\x80\x94 \xF0\x9F\x93\xB7"},
      // A genuine U+FFFD stays one.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      // Each byte outside valid UTF-8 becomes U+FFFD: a stray byte, a
      // truncated sequence, an overlong form, a surrogate.
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xFF\n", "\\\"\xEF\xBF\xBD\\n"},
  };
  for (const Case& tc : cases) {
    // The idle figures, no process figures and time 0 are enough, since the build line depends on
    // the labels alone.
    const std::string text = RenderMetrics(Idle(), tc.in, tc.in, {}, 0);
    EXPECT_THAT(Lines(text), Contains("tavesk_build_info{camera=\"" + tc.want +
                                      "\",version=\"" + tc.want + "\"} 1"))
        << tc.in;
  }
}

// Reads the text from top to bottom as a collector would. A HELP line opens a family, the TYPE
// line has to name the same one, and the samples that follow have to belong to it. `family` and
// `type` carry over from line to line, so a sample written under the wrong heading fails.
TEST(RenderMetrics, EverySampleBelongsToADeclaredFamilyAndCarriesTheCamera) {
  std::string text =
      RenderMetrics(Idle(), "cam \"1\"", "1.0.0", AllProcessFigures(), 0);
  // Looked at on the raw text because Lines would hide a missing last line feed, which the format
  // requires.
  ASSERT_TRUE(text.ends_with("\n"));
  std::string family, type;
  std::set<std::string> seen;
  for (const std::string& line : Lines(text)) {
    SCOPED_TRACE(line);
    if (line.starts_with("# HELP ")) {
      // "# HELP " is 7 characters long, so the name starts at index 7 and ends before the next
      // space. For tavesk_healthy that space is at index 21, which gives 21 - 7 = 14 characters.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << "declared twice";
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(line.starts_with("# TYPE " + family + " "));
      // Skips the 7 characters of "# TYPE ", the name and one space; what is left is the type,
      // such as "gauge".
      type = line.substr(8 + family.size());
      continue;
    }
    // The first brace ends the name. Label values come after it, so a brace inside one would do no
    // harm.
    std::string name = line.substr(0, line.find('{'));
    // A histogram has no sample under its bare name, just the three kinds with a suffix. For the
    // other types the sample's name is the family's.
    if (type == "histogram") {
      EXPECT_THAT(name, ::testing::AnyOf(family + "_bucket", family + "_sum",
                                         family + "_count"));
    } else {
      EXPECT_EQ(name, family);
    }
    // The camera has to be the first label. The pattern stops at the closing quote of its value,
    // so both "}" and a further label such as version may follow.
    EXPECT_TRUE(line.starts_with(name + "{camera=\"cam \\\"1\\\"\""));
  }
}

// Figures with every family present: parking on and an event stuck.
Figures Everything() {
  Figures f = Idle();
  f.parkingOn = true;
  // The delivery ID, the time of the first failure in milliseconds and the reason. A default
  // StuckEvent would mean that nothing is stuck, and its family would be left out.
  f.stuck = {"cam-1:evt-1", 1'700'000'000'000, "status"};
  return f;
}

// Every family's "# HELP" and "# TYPE" lines, pinned. node_exporter drops
// a file whose texts for a family differ from another file's, so a release
// that rewords one hides cameras while a rolling upgrade runs: a change
// here is deliberate and comes with a line in packaging/changelog.
TEST(RenderMetrics, HelpAndTypeLinesArePinned) {
  // The order counts as well: two vectors are equal when they match position by position, so a
  // family moved within the output fails here even if its words are unchanged.
  const std::vector<std::string> want = {
      "# HELP tavesk_build_info Always 1; the version label names the tavesk "
      "release.",
      "# TYPE tavesk_build_info gauge",
      "# HELP tavesk_poll_cycles_total Poll cycles run: one events query and "
      "the deliveries it brings.",
      "# TYPE tavesk_poll_cycles_total counter",
      "# HELP tavesk_poll_failures_total Poll cycles that ended in a failure "
      "(query, delivery or cursor save).",
      "# TYPE tavesk_poll_failures_total counter",
      "# HELP tavesk_events_delivered_total Events the webhook accepted with "
      "a 2xx answer, each once.",
      "# TYPE tavesk_events_delivered_total counter",
      "# HELP tavesk_events_redelivered_total Events the webhook accepted "
      "again, because the cursor that covered them could not be saved.",
      "# TYPE tavesk_events_redelivered_total counter",
      "# HELP tavesk_delivery_failures_total Deliveries that failed for good, "
      "after any retries, by how the last attempt ended: status (an answer "
      "outside 2xx), transport (connect, TLS, time-out) or request (the event "
      "could not be sent); a stop during a delivery is none.",
      "# TYPE tavesk_delivery_failures_total counter",
      "# HELP tavesk_retries_total Requests sent again after a failed "
      "attempt, by request: events (a page of the events query) or webhook (a "
      "delivery).",
      "# TYPE tavesk_retries_total counter",
      "# HELP tavesk_cursor_saves_total Attempts to save a moved cursor to "
      "its file.",
      "# TYPE tavesk_cursor_saves_total counter",
      "# HELP tavesk_cursor_save_failures_total Attempts to save the cursor "
      "that failed.",
      "# TYPE tavesk_cursor_save_failures_total counter",
      "# HELP tavesk_heartbeats_total Heartbeats sent to the recorder.",
      "# TYPE tavesk_heartbeats_total counter",
      "# HELP tavesk_heartbeat_failures_total Heartbeats that failed, "
      "shutdown aside.",
      "# TYPE tavesk_heartbeat_failures_total counter",
      "# HELP tavesk_parked_events_total Events set aside because the "
      "webhook kept refusing them.",
      "# TYPE tavesk_parked_events_total counter",
      "# HELP tavesk_events_parked Events in the parked list now, as this "
      "process knows it.",
      "# TYPE tavesk_events_parked gauge",
      "# HELP tavesk_stuck_since_timestamp_seconds While the camera is stuck "
      "on an event the webhook would not take: since its first failure in a "
      "row, with its delivery ID and how its last delivery ended (reason, as "
      "for tavesk_delivery_failures_total).",
      "# TYPE tavesk_stuck_since_timestamp_seconds gauge",
      "# HELP tavesk_healthy The readiness flag of the last heartbeat sent: 1 "
      "ready, 0 not.",
      "# TYPE tavesk_healthy gauge",
      "# HELP tavesk_last_heartbeat_accepted_timestamp_seconds When the "
      "recorder last accepted a heartbeat; the process's start before the "
      "first.",
      "# TYPE tavesk_last_heartbeat_accepted_timestamp_seconds gauge",
      "# HELP tavesk_cursor_timestamp_seconds The cursor's position: events "
      "up to this time are delivered; at start the stored position or the "
      "start of the look-back.",
      "# TYPE tavesk_cursor_timestamp_seconds gauge",
      "# HELP tavesk_last_delivery_timestamp_seconds When the webhook last "
      "accepted an event; 0 for never.",
      "# TYPE tavesk_last_delivery_timestamp_seconds gauge",
      "# HELP tavesk_last_delivery_lag_seconds How long after it happened the "
      "webhook accepted the last event: this box's clock minus the event's "
      "time; 0 before the first.",
      "# TYPE tavesk_last_delivery_lag_seconds gauge",
      "# HELP tavesk_behind_seconds How far behind the camera is: the age of "
      "the oldest event it knows of and has not delivered, on this box's "
      "clock; while polls fail before they learn what waits, the time since "
      "it was last caught up; 0 when the last poll left nothing waiting.",
      "# TYPE tavesk_behind_seconds gauge",
      "# HELP tavesk_last_successful_poll_timestamp_seconds When a poll cycle "
      "last ended without failure; 0 for never.",
      "# TYPE tavesk_last_successful_poll_timestamp_seconds gauge",
      "# HELP tavesk_metrics_timestamp_seconds When this file was written.",
      "# TYPE tavesk_metrics_timestamp_seconds gauge",
      "# HELP tavesk_delivery_lag_seconds How long after it happened the "
      "webhook accepted each event: this box's clock at acceptance minus the "
      "event's time.",
      "# TYPE tavesk_delivery_lag_seconds histogram",
      "# HELP tavesk_webhook_request_duration_seconds Time from sending a "
      "delivery attempt to its answer, failures and retries included.",
      "# TYPE tavesk_webhook_request_duration_seconds histogram",
      "# HELP tavesk_events_query_duration_seconds Time to fetch one page of "
      "events from the recorder, failures included.",
      "# TYPE tavesk_events_query_duration_seconds histogram",
      "# HELP tavesk_process_cpu_seconds_total Total user and system CPU time "
      "spent in seconds.",
      "# TYPE tavesk_process_cpu_seconds_total counter",
      "# HELP tavesk_process_open_fds Number of open file descriptors.",
      "# TYPE tavesk_process_open_fds gauge",
      "# HELP tavesk_process_resident_memory_bytes Resident memory size in "
      "bytes.",
      "# TYPE tavesk_process_resident_memory_bytes gauge",
      "# HELP tavesk_process_start_timestamp_seconds Start time of the "
      "process since unix epoch in seconds.",
      "# TYPE tavesk_process_start_timestamp_seconds gauge",
  };
  // Takes both Everything and AllProcessFigures, since a family that is left out would have no
  // lines to compare with the list.
  EXPECT_EQ(CommentLines(RenderMetrics(Everything(), "cam-1", "1.0.0",
                                       AllProcessFigures(), 0)),
            want);
}

// The collector refuses files whose texts for one family disagree, so no
// figure, camera or version may change them.
TEST(RenderMetrics, HelpAndTypeLinesAreTheSameInEveryInstance) {
  // Differs from the idle instance in its figures, its camera and version, and the time of
  // writing. The camera name holds an invalid byte and a line feed, so a label that leaked into a
  // HELP line would show.
  Figures busy = Idle(1'700'000'000'000);
  busy.pollCycles = 12;
  busy.healthy = false;
  // A count without a bucket is enough here, because the samples themselves are not looked at.
  busy.webhookRequestDuration.count = 1;
  busy.deliveryLag.count = 1;
  // Both renderings have the process figures, parking off and nothing stuck. They therefore hold
  // the same families, and a difference can come from the texts or their order.
  std::string a = RenderMetrics(Idle(), "cam-1", "1.0.0", AllProcessFigures(), 0);
  std::string b = RenderMetrics(busy, "Kamera \xFF\n", "2.0.0",
                                AllProcessFigures(), 1'700'000'123'456);
  EXPECT_EQ(CommentLines(a), CommentLines(b));
  // Shows that the samples did differ; without this, equal comment lines could come from two equal
  // inputs.
  EXPECT_NE(a, b);
}

// OpenMetrics names a counter's family without its "_total" and a
// histogram's without its suffixes, so two families that differ only by
// those would be one family there.
TEST(RenderMetrics, FamilyNamesStayDistinctUnderOpenMetrics) {
  // Uses the fullest figures, so that the optional families take part in the search for a clash.
  Figures m = Everything();
  std::map<std::string, std::string> seen;  // OpenMetrics name: ours
  for (const std::string& line :
       CommentLines(RenderMetrics(m, "c", "v", AllProcessFigures(), 0))) {
    if (!line.starts_with("# TYPE ")) continue;
    std::string name = line.substr(7, line.find(' ', 7) - 7);
    std::string family = name;
    if (line.ends_with(" counter") && family.ends_with("_total")) {
      // Cuts the 6 characters of "_total": tavesk_parked_events_total becomes
      // tavesk_parked_events. A gauge keeps its name whole, whatever it ends in.
      family.resize(family.size() - 6);
    }
    // emplace leaves an entry that is already there untouched and returns it, so on a clash `at`
    // names the earlier family and the message shows both.
    auto [at, added] = seen.emplace(family, name);
    EXPECT_TRUE(added) << name << " and " << at->second;
    // A histogram's series would collide with a family of their name.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      // Takes the names of the histogram's series too, so a family declared further down under one
      // of them fails the check above.
      if (line.ends_with(" histogram")) seen.emplace(family + suffix, name);
    }
  }
  // The closest pair: a gauge and a counter whose names differ just in word order once "_total" is
  // gone. Finding both shows that they took part and stayed two families.
  EXPECT_TRUE(seen.contains("tavesk_events_parked"));
  EXPECT_TRUE(seen.contains("tavesk_parked_events"));
}

// How far behind: the age at the time of writing of what the camera is
// behind since, and 0 while it is not behind at all.
TEST(RenderMetrics, BehindIsTheAgeWhenWrittenAndZeroWhenCaughtUp) {
  // behindSinceMS is still at its default here, which stands for caught up, so the age is 0
  // however late the text is written.
  Figures m = Idle();
  EXPECT_THAT(Lines(RenderMetrics(m, "c", "v", {}, 1'700'000'300'000)),
              Contains("tavesk_behind_seconds{camera=\"c\"} 0"));
  m.behindSinceMS = 1'700'000'000'000;
  // 1'700'000'300'000 - 1'700'000'000'000 is 300'000 ms, written as 300 seconds.
  EXPECT_THAT(Lines(RenderMetrics(m, "c", "v", {}, 1'700'000'300'000)),
              Contains("tavesk_behind_seconds{camera=\"c\"} 300"));
  // The same figures written 600.5 seconds later give a greater age, since it is worked out from
  // the time of writing and not stored: 900'500 ms is 900.5.
  EXPECT_THAT(Lines(RenderMetrics(m, "c", "v", {}, 1'700'000'900'500)),
              Contains("tavesk_behind_seconds{camera=\"c\"} 900.5"));
  // An event dated ahead of this box's clock is not behind.
  EXPECT_THAT(Lines(RenderMetrics(m, "c", "v", {}, 1'699'999'999'000)),
              Contains("tavesk_behind_seconds{camera=\"c\"} 0"));
}

// Gives the counters different values, so that one written under another's name fails. Times go in
// as milliseconds and come out as seconds without trailing zeros: 1'700'000'000'250 becomes
// 1700000000.25, and 1'700'000'200'000 becomes 1700000200.
TEST(RenderMetrics, Figures) {
  Figures m = Idle(1'700'000'000'250);
  m.pollCycles = 42;
  m.pollFailures = 3;
  m.eventsDelivered = 1000;
  m.eventsRedelivered = 12;
  // Sets one reason of three. The expected lines show that the other two are still written, with
  // 0, so their series exist before the first failure.
  m.deliveryFailures[1].count = 2;  // transport
  // As with the reasons, the request kind that has no retries is still expected, with 0.
  m.retries[1].count = 5;           // webhook
  m.cursorSaves = 40;
  m.cursorSaveFailures = 1;
  m.heartbeats = 9;
  m.heartbeatFailures = 4;
  m.healthy = false;
  m.lastHeartbeatAcceptedMS = 1'700'000'295'000;
  m.lastDeliveryLagMS = 3'250;
  // 7 ms past the second, to test the zeros after the point: it has to be written as .007, not .7.
  m.cursorTimeMS = 1'700'000'100'007;
  m.lastSuccessfulPollTimeMS = 1'700'000'200'000;
  // Against the time of writing below this is 300'010 ms, so 300.01 seconds behind.
  m.behindSinceMS = 1'700'000'000'000;
  std::string text =
      RenderMetrics(m, "c", "1.2.3", AllProcessFigures(), 1'700'000'300'010);
  // A superset match leaves the order open and lets other lines through. The last delivery's time
  // is not set above, so its expected 0 is the value for never.
  EXPECT_THAT(
      Lines(text),
      IsSupersetOf({
          "tavesk_build_info{camera=\"c\",version=\"1.2.3\"} 1",
          "tavesk_poll_cycles_total{camera=\"c\"} 42",
          "tavesk_poll_failures_total{camera=\"c\"} 3",
          "tavesk_events_delivered_total{camera=\"c\"} 1000",
          "tavesk_events_redelivered_total{camera=\"c\"} 12",
          "tavesk_delivery_failures_total{camera=\"c\",reason=\"status\"} 0",
          "tavesk_delivery_failures_total{camera=\"c\",reason=\"transport\"} 2",
          "tavesk_delivery_failures_total{camera=\"c\",reason=\"request\"} 0",
          "tavesk_retries_total{camera=\"c\",request=\"events\"} 0",
          "tavesk_retries_total{camera=\"c\",request=\"webhook\"} 5",
          "tavesk_cursor_saves_total{camera=\"c\"} 40",
          "tavesk_cursor_save_failures_total{camera=\"c\"} 1",
          "tavesk_heartbeats_total{camera=\"c\"} 9",
          "tavesk_heartbeat_failures_total{camera=\"c\"} 4",
          "tavesk_healthy{camera=\"c\"} 0",
          "tavesk_last_heartbeat_accepted_timestamp_seconds{camera=\"c\"} "
          "1700000295",
          "tavesk_cursor_timestamp_seconds{camera=\"c\"} 1700000100.007",
          "tavesk_last_delivery_timestamp_seconds{camera=\"c\"} 0",
          "tavesk_last_delivery_lag_seconds{camera=\"c\"} 3.25",
          "tavesk_behind_seconds{camera=\"c\"} 300.01",
          "tavesk_last_successful_poll_timestamp_seconds{camera=\"c\"} "
          "1700000200",
          "tavesk_metrics_timestamp_seconds{camera=\"c\"} 1700000300.01",
          "tavesk_process_cpu_seconds_total{camera=\"c\"} 1.25",
          "tavesk_process_resident_memory_bytes{camera=\"c\"} 4096",
          "tavesk_process_open_fds{camera=\"c\"} 7",
          "tavesk_process_start_timestamp_seconds{camera=\"c\"} "
          "1700000000.25",
      }));
}

// A bound belongs to its own bucket, and a bucket counts what the smaller ones hold. The first two
// observations are within 0.005, which gives 2; the third is first counted at 0.01, which gives 3;
// 15 s is counted at 15, which gives 4; and 20 s appears in +Inf alone, which gives 5.
TEST(RenderMetrics, HistogramBucketsAreCumulativeFrom5msTo15s) {
  Figures m = Idle();
  DurationHistogram& h = m.eventsQueryDuration;  // in nanoseconds
  // The sum takes it as 0 as well: 5'000'000 + 5'000'001 + 15'000'000'000 + 20'000'000'000 ns is
  // 35.010000001 s. Adding the -1 would lose the last digit.
  h.Observe(-1);              // as 0
  h.Observe(5'000'000);       // on a bound
  h.Observe(5'000'001);       // just above
  h.Observe(15'000'000'000);
  h.Observe(20'000'000'000);  // above all bounds
  std::string text = RenderMetrics(m, "c", "v", ProcessUsage(), 0);
  // Ends before the bound, so it matches the bucket lines of this histogram but not its sum or
  // count.
  const std::string b =
      "tavesk_events_query_duration_seconds_bucket{camera=\"c\",le=";
  EXPECT_THAT(Lines(text),
              IsSupersetOf(std::vector<std::string>{
                  b + "\"0.005\"} 2",
                  b + "\"0.01\"} 3",
                  b + "\"0.025\"} 3",
                  b + "\"0.25\"} 3",
                  b + "\"2.5\"} 3",
                  b + "\"10\"} 3",
                  b + "\"15\"} 4",
                  b + "\"+Inf\"} 5",
                  "tavesk_events_query_duration_seconds_sum{camera=\"c\"} "
                  "35.010000001",
                  "tavesk_events_query_duration_seconds_count{camera=\"c\"} 5",
                  "tavesk_webhook_request_duration_seconds_count{camera=\"c\"} "
                  "0",
                  "tavesk_webhook_request_duration_seconds_sum{camera=\"c\"} 0",
              }));
  // starts_with gives a bool, which adds 0 or 1. The list above names some of the buckets and
  // would let an extra one pass; the count does not. The 13 include +Inf, so there are 12 finite
  // bounds.
  int buckets = 0;
  for (const std::string& line : Lines(text)) buckets += line.starts_with(b);
  EXPECT_EQ(buckets, 13);
}

// Lag in milliseconds, from half a second to a day; 3 s and 300 s (the
// falling-behind threshold) are bounds of their own.
TEST(RenderMetrics, LagBucketsResolveSecondsToHours) {
  Figures m = Idle();
  LagHistogram& h = m.deliveryLag;
  // The sum leaves the negative lag out too: 2'999 + 3'000 + 300'000 + 300'001 + 90'000'000 ms is
  // 90'606'000 ms, the 90606 expected below. With -5'000 added it would be 90601.
  h.Observe(-5'000);      // the recorder's clock ahead: as 0
  // This and the next value first count in bucket 3, which goes from 1 to 3; had a bound been
  // exclusive, 3'000 would have moved on to bucket 5.
  h.Observe(2'999);
  h.Observe(3'000);
  h.Observe(300'000);
  // One millisecond over the threshold: bucket 300 stays at 4, and 600 is the first to show 5.
  h.Observe(300'001);
  h.Observe(90'000'000);  // over a day
  std::string text = RenderMetrics(m, "c", "v", ProcessUsage(), 0);
  const std::string b = "tavesk_delivery_lag_seconds_bucket{camera=\"c\",le=";
  std::vector<std::string> buckets;
  for (const std::string& line : Lines(text)) {
    // Cuts off the shared start of the line and keeps the bound and its count, such as "3"} 3 with
    // the quotes around the bound.
    if (line.starts_with(b)) buckets.push_back(line.substr(b.size()));
  }
  // Compares the full list in order, so a bound added, dropped or moved fails, unlike with a
  // superset match.
  EXPECT_EQ(buckets, (std::vector<std::string>{
                         "\"0.5\"} 1", "\"1\"} 1", "\"2\"} 1", "\"3\"} 3",
                         "\"5\"} 3", "\"10\"} 3", "\"30\"} 3", "\"60\"} 3",
                         "\"120\"} 3", "\"300\"} 4", "\"600\"} 5",
                         "\"1800\"} 5", "\"3600\"} 5", "\"7200\"} 5",
                         "\"21600\"} 5", "\"86400\"} 5", "\"+Inf\"} 6"}));
  EXPECT_THAT(Lines(text),
              IsSupersetOf(std::vector<std::string>{
                  "tavesk_delivery_lag_seconds_sum{camera=\"c\"} 90606",
                  "tavesk_delivery_lag_seconds_count{camera=\"c\"} 6"}));
}

// Searches the raw text for the bare names, so a HELP or TYPE line left behind without its sample
// fails too.
TEST(RenderMetrics, AbsentProcessFiguresAreLeftOutWhole) {
  std::string text = RenderMetrics(Idle(), "c", "v", ProcessUsage(), 0);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_open_fds"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  // The start time comes from Figures and not from ProcessUsage, so it stays when the process
  // figures are absent; 0 is the start that Idle was given.
  EXPECT_THAT(Lines(text),
              Contains("tavesk_process_start_timestamp_seconds{camera=\"c\"} 0"));
}

// The parked list's count is always written, parking on or off; the
// counter of events parked only with parking on.
TEST(RenderMetrics, TheParkedCountAlwaysTheCounterOnlyWithParking) {
  // Two different numbers, because the two names are easy to confuse: a swap would show 3 as the
  // gauge or 2 as the counter.
  Figures m = Idle();
  m.eventsParkedTotal = 3;
  m.eventsParked = 2;
  std::string off = RenderMetrics(m, "c", "v", {}, 0);
  EXPECT_THAT(Lines(off), Contains("tavesk_events_parked{camera=\"c\"} 2"));
  // The counter already stands at 3 here, so it is the parking flag that hides the family and not
  // a value of zero.
  EXPECT_EQ(off.find("tavesk_parked_events_total"), std::string::npos);
  // Nothing but the flag changes between the two renderings.
  m.parkingOn = true;
  std::string on = RenderMetrics(m, "c", "v", {}, 0);
  EXPECT_THAT(Lines(on), Contains("tavesk_parked_events_total{camera=\"c\"} 3"));
  EXPECT_THAT(Lines(on), Contains("tavesk_events_parked{camera=\"c\"} 2"));
}

// The stuck event is one series, its delivery ID escaped as any label
// value, and no line at all while nothing is stuck.
TEST(RenderMetrics, TheStuckEventIsASeriesOnlyWhileStuck) {
  // Pairs a stuck event with the full sample line it has to produce.
  struct Case {
    StuckEvent stuck;
    std::string want;  // "": no line of the family
  };
  const std::string name = "tavesk_stuck_since_timestamp_seconds";
  // The default event stands for nothing stuck. The second case has a part of a second, 250 ms
  // written as .25. The third puts a double quote, a backslash, a line feed and an invalid byte
  // into one delivery ID, to show that it takes the same path as the camera label.
  const Case cases[] = {
      {{}, ""},
      {{"c:evt-4712", 1'700'000'000'250, "status"},
       name + "{camera=\"c\",delivery_id=\"c:evt-4712\",reason=\"status\"} "
              "1700000000.25"},
      {{"c:a\"b\\c\nd\xFF", 1'700'000'000'000, "transport"},
       name + "{camera=\"c\",delivery_id=\"c:a\\\"b\\\\c\\nd\xEF\xBF\xBD\","
              "reason=\"transport\"} 1700000000"},
  };
  for (const Case& tc : cases) {
    Figures m = Idle();
    m.stuck = tc.stuck;
    const std::string text = RenderMetrics(m, "c", "v", {}, 0);
    if (tc.want.empty()) {
      // Searches for the family's name, so its HELP and TYPE lines have to be gone along with the
      // sample.
      EXPECT_EQ(text.find(name), std::string::npos);
    } else {
      EXPECT_THAT(Lines(text), Contains(tc.want));
    }
  }
}

// A stopped instance's file: only the build, the parked count and when it
// stopped, each family with the texts of a running instance's.
TEST(RenderStopped, KeepsOnlyWhatOutlastsTheProcess) {
  // Starts from the fullest figures and adds an unhealthy state and a heartbeat time, so that a
  // family of the running process that slipped in would have something to show.
  Figures m = Everything();
  m.eventsParked = 2;
  m.healthy = false;
  m.lastHeartbeatAcceptedMS = 1'700'000'000'000;
  const std::string text =
      RenderStopped(m, "cam \"1\"", "1.2.3", 1'700'000'300'010);
  // Compares the text as a whole, which also pins the order of the families and the last line
  // feed. The stop time 1'700'000'300'010 is written as 1700000300.01.
  EXPECT_EQ(text,
            "# HELP tavesk_build_info Always 1; the version label names the "
            "tavesk release.\n"
            "# TYPE tavesk_build_info gauge\n"
            "tavesk_build_info{camera=\"cam \\\"1\\\"\",version=\"1.2.3\"} 1\n"
            "# HELP tavesk_events_parked Events in the parked list now, as this "
            "process knows it.\n"
            "# TYPE tavesk_events_parked gauge\n"
            "tavesk_events_parked{camera=\"cam \\\"1\\\"\"} 2\n"
            "# HELP tavesk_stopped_timestamp_seconds When the instance stopped "
            "cleanly with events parked; its file then holds only what "
            "outlasts the process.\n"
            "# TYPE tavesk_stopped_timestamp_seconds gauge\n"
            "tavesk_stopped_timestamp_seconds{camera=\"cam \\\"1\\\"\"} "
            "1700000300.01\n");
  // Rendered from the same figures with another camera name and time, which the comment lines do
  // not depend on.
  const std::vector<std::string> running = CommentLines(
      RenderMetrics(m, "cam-1", "1.2.3", AllProcessFigures(), 0));
  for (const std::string& line : CommentLines(text)) {
    // The stop time is the one family here that a running instance does not write, so it has
    // nothing to be compared with.
    if (line.find("tavesk_stopped_") != std::string::npos) continue;
    EXPECT_THAT(running, Contains(line));
  }
}

}  // namespace
}  // namespace metrics
