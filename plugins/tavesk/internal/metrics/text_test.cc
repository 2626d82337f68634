#include "metrics/text.h"

#include <chrono>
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

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> CommentLines(const std::string& text) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(text)) {
    if (line.starts_with("#")) out.push_back(line);
  }
  return out;
}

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

TEST(RenderMetrics, LabelValuesAreEscapedAndReplacedAsTheFormatRequires) {
  struct Case {
    std::string in, want;
  };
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
    const std::string text = RenderMetrics(Idle(), tc.in, tc.in, {}, 0);
    EXPECT_THAT(Lines(text), Contains("tavesk_build_info{camera=\"" + tc.want +
                                      "\",version=\"" + tc.want + "\"} 1"))
        << tc.in;
  }
}

TEST(RenderMetrics, EverySampleBelongsToADeclaredFamilyAndCarriesTheCamera) {
  std::string text =
      RenderMetrics(Idle(), "cam \"1\"", "1.0.0", AllProcessFigures(), 0);
  ASSERT_TRUE(text.ends_with("\n"));
  std::string family, type;
  std::set<std::string> seen;
  for (const std::string& line : Lines(text)) {
    SCOPED_TRACE(line);
    if (line.starts_with("# HELP ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << "declared twice";
      continue;
    }
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(line.starts_with("# TYPE " + family + " "));
      type = line.substr(8 + family.size());
      continue;
    }
    std::string name = line.substr(0, line.find('{'));
    if (type == "histogram") {
      EXPECT_THAT(name, ::testing::AnyOf(family + "_bucket", family + "_sum",
                                         family + "_count"));
    } else {
      EXPECT_EQ(name, family);
    }
    EXPECT_TRUE(line.starts_with(name + "{camera=\"cam \\\"1\\\"\""));
  }
  const std::set<std::string> required = {
      "tavesk_build_info",
      "tavesk_poll_cycles_total",
      "tavesk_poll_failures_total",
      "tavesk_events_delivered_total",
      "tavesk_delivery_failures_total",
      "tavesk_retries_total",
      "tavesk_cursor_saves_total",
      "tavesk_cursor_save_failures_total",
      "tavesk_heartbeats_total",
      "tavesk_heartbeat_failures_total",
      "tavesk_healthy",
      "tavesk_cursor_time_seconds",
      "tavesk_last_delivery_time_seconds",
      "tavesk_last_successful_poll_time_seconds",
      "tavesk_metrics_time_seconds",
      "tavesk_webhook_request_duration_seconds",
      "tavesk_events_query_duration_seconds",
      "process_cpu_seconds_total",
      "process_resident_memory_bytes",
      "process_open_fds",
      "process_start_time_seconds",
  };
  EXPECT_EQ(seen, required);
}

// The collector refuses files whose texts for one family disagree, so no
// figure, camera or version may change them.
TEST(RenderMetrics, HelpAndTypeLinesAreTheSameInEveryInstance) {
  Figures busy = Idle(1'700'000'000'000);
  busy.pollCycles = 12;
  busy.healthy = false;
  busy.webhookRequestDuration.count = 1;
  std::string a = RenderMetrics(Idle(), "cam-1", "1.0.0", AllProcessFigures(), 0);
  std::string b = RenderMetrics(busy, "Kamera \xFF\n", "2.0.0",
                                AllProcessFigures(), 1'700'000'123'456);
  EXPECT_EQ(CommentLines(a), CommentLines(b));
  EXPECT_NE(a, b);
}

TEST(RenderMetrics, Figures) {
  Figures m = Idle(1'700'000'000'250);
  m.pollCycles = 42;
  m.pollFailures = 3;
  m.eventsDelivered = 1000;
  m.deliveryFailures[1].count = 2;  // transport
  m.retries[1].count = 5;           // webhook
  m.cursorSaves = 40;
  m.cursorSaveFailures = 1;
  m.heartbeats = 9;
  m.heartbeatFailures = 4;
  m.healthy = false;
  m.cursorTimeMS = 1'700'000'100'007;
  m.lastSuccessfulPollTimeMS = 1'700'000'200'000;
  std::string text =
      RenderMetrics(m, "c", "1.2.3", AllProcessFigures(), 1'700'000'300'010);
  EXPECT_THAT(
      Lines(text),
      IsSupersetOf({
          "tavesk_build_info{camera=\"c\",version=\"1.2.3\"} 1",
          "tavesk_poll_cycles_total{camera=\"c\"} 42",
          "tavesk_poll_failures_total{camera=\"c\"} 3",
          "tavesk_events_delivered_total{camera=\"c\"} 1000",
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
          "tavesk_cursor_time_seconds{camera=\"c\"} 1700000100.007",
          "tavesk_last_delivery_time_seconds{camera=\"c\"} 0",
          "tavesk_last_successful_poll_time_seconds{camera=\"c\"} 1700000200",
          "tavesk_metrics_time_seconds{camera=\"c\"} 1700000300.01",
          "process_cpu_seconds_total{camera=\"c\"} 1.25",
          "process_resident_memory_bytes{camera=\"c\"} 4096",
          "process_open_fds{camera=\"c\"} 7",
          "process_start_time_seconds{camera=\"c\"} 1700000000.25",
      }));
}

TEST(RenderMetrics, HistogramBucketsAreCumulativeFrom5msTo15s) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  Figures m = Idle();
  DurationHistogram& h = m.eventsQueryDuration;
  h.Observe(nanoseconds(-1));                   // as 0
  h.Observe(milliseconds(5));                   // on a bound
  h.Observe(milliseconds(5) + nanoseconds(1));  // just above
  h.Observe(milliseconds(15'000));
  h.Observe(milliseconds(20'000));  // above all bounds
  std::string text = RenderMetrics(m, "c", "v", ProcessUsage(), 0);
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
  int buckets = 0;
  for (const std::string& line : Lines(text)) buckets += line.starts_with(b);
  EXPECT_EQ(buckets, 13);
}

TEST(RenderMetrics, AbsentProcessFiguresAreLeftOutWhole) {
  std::string text = RenderMetrics(Idle(), "c", "v", ProcessUsage(), 0);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_open_fds"}) {
    EXPECT_EQ(text.find(name), std::string::npos) << name;
  }
  EXPECT_THAT(Lines(text),
              Contains("process_start_time_seconds{camera=\"c\"} 0"));
}

// Without parking the file is as it always was; with it, both figures.
TEST(RenderMetrics, ParkingFiguresOnlyWhileParkingIsOn) {
  Figures m = Idle();
  m.eventsParkedTotal = 3;
  m.eventsParked = 2;
  std::string off = RenderMetrics(m, "c", "v", {}, 0);
  EXPECT_EQ(off.find("parked"), std::string::npos);
  m.parkingOn = true;
  std::string on = RenderMetrics(m, "c", "v", {}, 0);
  EXPECT_THAT(Lines(on), Contains("tavesk_events_parked_total{camera=\"c\"} 3"));
  EXPECT_THAT(Lines(on), Contains("tavesk_events_parked{camera=\"c\"} 2"));
  EXPECT_THAT(Lines(on), Contains("# TYPE tavesk_events_parked gauge"));
}

}  // namespace
}  // namespace metrics
