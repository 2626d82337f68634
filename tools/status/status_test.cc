/*
 * Checks the camera status view at three depths: text parsed into CameraFigures, figures formatted
 * into a table, and a directory of files turned into output and an exit status. Figures and File
 * build the text of a running camera's metrics file and StoppedFile that of a stopped one, so a
 * test changes just the figures it is about. Times are set relative to the fixed kNow, which is
 * also passed in as the current time, so ages do not depend on the clock. The directory tests
 * write such text into a scratch directory, call RunStatus and compare its return value, table and
 * error text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/scratch_dir.h"
#include "status/camera_file.h"
#include "status/status_command.h"
#include "status/status_table.h"

namespace tools::status {
namespace {

using platform::test_support::ScratchDir;
using platform::test_support::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Whole seconds, so that kNow minus a few seconds survives being printed by std::to_string and
// parsed back, and the tests can compare with plain equality.
constexpr double kNow = 1'700'000'000;

// The defaults describe a well camera: written 2 s before kNow, a heartbeat accepted 2 s before
// that, nothing parked and nothing waiting. A test that changes one field therefore sees the
// effect of that field alone.
struct Figures {
  std::string camera = "cam-1";  // as written, escaped
  int healthy = 1;
  int delivered = 10;
  int statusFailures = 0;
  int transportFailures = 0;
  int pollFailures = 0;
  int heartbeatFailures = 0;
  double lastDelivery = kNow - 30;
  double lag = 1.5;
  double lastPoll = kNow - 3;
  int heartbeats = 40;
  double lastHeartbeat = kNow - 4;
  double written = kNow - 2;
  int parked = 0;
  std::string stuckOn = "";  // as written, escaped; "": none
  // Written to the file only when stuckOn is set. At the default of 300 s before kNow the table
  // shows the duration as "5m".
  double stuckSince = kNow - 300;
  std::optional<double> behind = 0;  // none: a file of an older tavesk
};

// A file in the shape tavesk writes, cut down to the figures read here.
std::string File(const Figures& f) {
  // The brace stays open so that further labels can follow the camera; whoever appends cam must
  // add the closing "} " before the value.
  const std::string cam = "{camera=\"" + f.camera + "\"";
  // Yields three lines: HELP, TYPE and the sample itself. Extra labels must begin with a comma
  // because they follow the camera label directly.
  auto sample = [&](const std::string& name, const std::string& labels,
                    const std::string& value) {
    return "# HELP " + name + " Text.\n# TYPE " + name + " gauge\n" + name +
           cam + labels + "} " + value + "\n";
  };
  // std::to_string prints a double with six decimals, so figures such as 1.5 or 420.5 come back
  // exactly. With the default figures the text has 47 lines, a count the expected error messages
  // further down rely on. A figure that is not set, behind or stuckOn, leaves out its whole series
  // instead of writing an empty value.
  return sample("tavesk_build_info", ",version=\"1.0.0\"", "1") +
         sample("tavesk_events_delivered_total", "",
                std::to_string(f.delivered)) +
         "# HELP tavesk_delivery_failures_total Text.\n"
         "# TYPE tavesk_delivery_failures_total counter\n"
         "tavesk_delivery_failures_total" +
         cam + ",reason=\"status\"} " + std::to_string(f.statusFailures) +
         "\n" + "tavesk_delivery_failures_total" + cam +
         ",reason=\"transport\"} " + std::to_string(f.transportFailures) +
         "\n" + sample("tavesk_poll_failures_total", "",
                       std::to_string(f.pollFailures)) +
         sample("tavesk_heartbeat_failures_total", "",
                std::to_string(f.heartbeatFailures)) +
         sample("tavesk_healthy", "", std::to_string(f.healthy)) +
         sample("tavesk_last_delivery_timestamp_seconds", "",
                std::to_string(f.lastDelivery)) +
         sample("tavesk_last_delivery_lag_seconds", "",
                std::to_string(f.lag)) +
         (f.behind ? sample("tavesk_behind_seconds", "",
                            std::to_string(*f.behind))
                   : "") +
         sample("tavesk_last_successful_poll_timestamp_seconds", "",
                std::to_string(f.lastPoll)) +
         sample("tavesk_heartbeats_total", "",
                std::to_string(f.heartbeats)) +
         sample("tavesk_last_heartbeat_accepted_timestamp_seconds", "",
                std::to_string(f.lastHeartbeat)) +
         sample("tavesk_metrics_timestamp_seconds", "",
                std::to_string(f.written)) +
         sample("tavesk_events_parked", "", std::to_string(f.parked)) +
         (f.stuckOn.empty()
              ? ""
              : sample("tavesk_stuck_since_timestamp_seconds",
                       ",delivery_id=\"" + f.stuckOn + "\",reason=\"status\"",
                       std::to_string(f.stuckSince))) +
         sample("tavesk_process_open_fds", "", "12") +
         "tavesk_webhook_request_duration_seconds_bucket" + cam +
         ",le=\"+Inf\"} 3\n";
}

// The file a camera stopped cleanly with events parked leaves.
std::string StoppedFile(const std::string& camera, int parked, double stopped) {
  const std::string cam = "{camera=\"" + camera + "\"";
  // There is no tavesk_healthy and no tavesk_metrics_timestamp_seconds here, although a running
  // camera's file is refused without them. The stopped timestamp takes the place of the latter.
  return "# HELP tavesk_build_info Text.\n# TYPE tavesk_build_info gauge\n"
         "tavesk_build_info" + cam + ",version=\"1.0.0\"} 1\n"
         "# HELP tavesk_events_parked Text.\n# TYPE tavesk_events_parked gauge\n"
         "tavesk_events_parked" + cam + "} " + std::to_string(parked) + "\n"
         "# HELP tavesk_stopped_timestamp_seconds Text.\n"
         "# TYPE tavesk_stopped_timestamp_seconds gauge\n"
         "tavesk_stopped_timestamp_seconds" + cam + "} " +
         std::to_string(stopped) + "\n";
}

TEST(ParseCameraFile, ReadsTheFiguresOfATaveskFile) {
  Figures f;
  f.camera =
      "Kamera \\\"S\xC3\xBC"
      "d\\\" \\\\ 1\\n";
  f.healthy = 0;
  f.statusFailures = 2;
  f.transportFailures = 3;
  f.pollFailures = 6;
  f.heartbeatFailures = 7;
  f.behind = 420.5;
  f.parked = 4;
  f.stuckOn = "cam:evt \\\"7\\\"\\n";
  CameraFigures c;
  ASSERT_FALSE(ParseCameraFile(File(f), &c));
  EXPECT_EQ(c.camera,
            "Kamera \"S\xC3\xBC"
            "d\" \\ 1\n");
  EXPECT_FALSE(c.healthy);
  EXPECT_EQ(c.delivered, 10);
  EXPECT_EQ(c.pollFailures, 6);
  EXPECT_EQ(c.heartbeatFailures, 7);
  EXPECT_EQ(c.lastDelivery, kNow - 30);
  EXPECT_EQ(c.lastDeliveryLag, 1.5);
  EXPECT_EQ(c.behind, 420.5);
  EXPECT_EQ(c.lastSuccessfulPoll, kNow - 3);
  EXPECT_EQ(c.heartbeats, 40);
  EXPECT_EQ(c.lastHeartbeatAccepted, kNow - 4);
  EXPECT_EQ(c.written, kNow - 2);
  EXPECT_FALSE(c.stopped);
  EXPECT_EQ(c.parked, 4);
  EXPECT_EQ(c.stuckOn, "cam:evt \"7\"\n");
  EXPECT_EQ(c.stuckSince, kNow - 300);
  EXPECT_EQ(c.stuckReason, "status");

  // The same c is parsed into again on purpose of the check: the default file has no stuck series,
  // so stuckOn can be empty only if the parser clears what the previous file left there.
  ASSERT_FALSE(ParseCameraFile(File(Figures()), &c));
  EXPECT_EQ(c.parked, 0);
  EXPECT_EQ(c.stuckOn, "");
  Figures older;
  older.behind = std::nullopt;
  ASSERT_FALSE(ParseCameraFile(File(older), &c));
  // The previous parse left 0 here. Absence must come out as no value and not as 0, since IsBehind
  // falls back to the last delivery's lag only when there is no value.
  EXPECT_EQ(c.behind, std::nullopt);
}

// A stopped camera's file says only how many events stay parked and when it
// stopped.
TEST(ParseCameraFile, ReadsAStoppedCamerasFile) {
  CameraFigures c;
  ASSERT_FALSE(ParseCameraFile(StoppedFile("cam-1", 3, kNow - 600), &c));
  EXPECT_EQ(c.camera, "cam-1");
  EXPECT_TRUE(c.stopped);
  EXPECT_EQ(c.parked, 3);
  // For a stopped camera, written holds the time it stopped, which is what the table's WRITTEN
  // column counts from.
  EXPECT_EQ(c.written, kNow - 600);
}

TEST(ParseCameraFile, RefusesWhatTaveskDidNotWrite) {
  const std::string good = File(Figures());
  // Drops each line that contains name, so a series goes together with its HELP and TYPE lines,
  // and the start of a metric's name is enough to select it.
  auto without = [&](const std::string& name) {
    std::string out;
    for (std::size_t at = 0; at < good.size();) {
      // Relies on the text ending in a newline. Without one, find would return npos, adding 1
      // would wrap to 0, and the loop would start over without end.
      std::size_t end = good.find('\n', at) + 1;
      std::string line = good.substr(at, end - at);
      if (line.find(name) == std::string::npos) out += line;
      at = end;
    }
    return out;
  };
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"", "empty"},
      {good.substr(0, good.size() - 1), "the last line is incomplete"},
      {"node_apt_upgrades_pending{arch=\"amd64\"} 0\n",
       "line 1: a metric tavesk does not write: node_apt_upgrades_pending"},
      {good + "\n", "line 48: not a sample"},
      {"# EOF\n" + good, "line 1: not a sample"},
      {"tavesk_healthy 1\n", "line 1: tavesk_healthy has no labels"},
      {"tavesk_healthy{host=\"a\"} 1\n",
       "line 1: tavesk_healthy has no camera label"},
      {good + "tavesk_healthy{camera=\"cam-2\"} 1\n",
       "line 48: a second camera"},
      {"tavesk_healthy{camera=\"a\\t\"} 1\n", "line 1: malformed label value"},
      {"tavesk_healthy{camera=\"a} 1\n", "line 1: malformed label value"},
      {"tavesk_healthy{camera=\"a\",camera=\"a\"} 1\n",
       "line 1: label camera twice"},
      {"tavesk_healthy{camera=\"a\"} one\n",
       "line 1: bad value for tavesk_healthy"},
      {"tavesk_healthy{camera=\"a\"} 1 1700000000\n",
       "line 1: bad value for tavesk_healthy"},
      {without("tavesk_healthy"), "no tavesk_healthy"},
      {without("tavesk_metrics_timestamp_seconds"),
       "no tavesk_metrics_timestamp_seconds"},
      {without("tavesk_last_heartbeat_accepted"),
       "no tavesk_last_heartbeat_accepted_timestamp_seconds"},
      {without("tavesk_build_info"), "no tavesk_build_info"},
      {StoppedFile("a", 1, kNow).substr(
           StoppedFile("a", 1, kNow).find("# HELP tavesk_events_parked")),
       "no tavesk_build_info"},
      {StoppedFile("a", 1, kNow).replace(
           StoppedFile("a", 1, kNow).find("tavesk_events_parked{"), 20,
           "tavesk_events_packed"),
       "no tavesk_events_parked"},
  };
  for (const Case& tc : cases) {
    CameraFigures c;
    platform::Error err = ParseCameraFile(tc.text, &c);
    ASSERT_TRUE(err) << tc.text;
    EXPECT_EQ(err.message(), tc.want) << tc.text;
  }
}

// Covers the order, the column widths and the rounding of times in one comparison. The weights
// from Badness are 48 for "gone sick" (32 + 16), 32 for gone, 17 for stuck (16 + 1), 16 for sick,
// 8 for beatless, 6 for stopped (4 + 2), 2 for parked, 1 for late and 0 for the other three.
TEST(StatusTable, WorstFirstWithTimesSinceNow) {
  auto camera = [](std::string name, bool healthy, double lastPoll,
                   double written) {
    CameraFigures c;
    c.camera = std::move(name);
    c.healthy = healthy;
    c.delivered = 7;
    c.pollFailures = 1;
    c.heartbeatFailures = 2;
    c.behind = 0;
    c.lastDelivery = 0;
    c.lastSuccessfulPoll = lastPoll;
    c.heartbeats = 3;
    // Heartbeats are judged against the time of writing, not against now, so even the camera whose
    // file is 3 days old does not count as failing its heartbeats.
    c.lastHeartbeatAccepted = written - 2;
    c.written = written;
    return c;
  };
  CameraFigures late = camera("late", true, kNow - 5, kNow - 1);
  late.lastDelivery = kNow - 10;
  late.lastDeliveryLag = 60;
  // 3700 s is over the limit of 300 and is shown as "1h", rounded down. The delivery lag of 60 set
  // above is neither judged nor shown, because behind has a value.
  late.behind = 3700;
  CameraFigures beatless = camera("beatless", true, kNow - 5, kNow - 1);
  // 0 means never accepted. With 3 heartbeats sent that is a failure; with none sent it would not
  // be.
  beatless.lastHeartbeatAccepted = 0;
  CameraFigures prompt = camera("fine-a", true, kNow - 5, kNow - 1);
  prompt.lastDelivery = kNow - 3;
  prompt.lastDeliveryLag = 2.9;
  CameraFigures parked = camera("parked", true, kNow - 5, kNow - 1);
  parked.parked = 2;
  CameraFigures stuck = camera("stuck", false, kNow - 400, kNow - 1);
  stuck.stuckOn = "stuck:evt 9";
  stuck.stuckSince = kNow - 330;
  stuck.stuckReason = "status";
  // 330 s adds BEHIND to UNHEALTHY, which lifts this camera above "sick" although sick has gone
  // longer without a poll: the weight is compared before the poll time.
  stuck.behind = 330;
  // Its remaining figures keep their defaults and do not reach the table: a stopped camera's row
  // fills in only the name, state, parked count and time written, with "-" elsewhere.
  CameraFigures stopped;
  stopped.camera = "stopped";
  stopped.stopped = true;
  stopped.parked = 3;
  stopped.written = kNow - 7200;
  // Given out of order, so the expected table depends on the sort. "older poll" is exactly 60 s
  // old and so not yet stale, while "gone sick" at 61 s is. Among the three that are ok, "older
  // poll" leads by its poll 50 s ago, and fine-a precedes fine-b by name.
  std::vector<CameraFigures> cameras = {
      parked,
      stopped,
      stuck,
      camera("fine-b", true, kNow - 5, kNow - 1),
      camera("sick", false, kNow - 7200, kNow - 1),
      prompt,
      late,
      beatless,
      camera("gone", true, kNow - 90000, kNow - 86400 * 3),
      camera("gone sick", false, kNow - 600, kNow - 61),
      camera("older poll", true, kNow - 50, kNow - 60),
  };
  // A column is as wide as its widest cell plus two spaces: "older poll" with its quotes takes 12
  // characters, so STATE starts after 14. The last column is not padded.
  EXPECT_EQ(
      FormatStatusTable(cameras, kNow, kDefaultStaleAfterSeconds),
      "CAMERA        STATE             DELIVERED  FAILED POLLS  FAILED BEATS  PARKED  LAG  LAST DELIVERY  LAST POLL  HEARTBEAT  WRITTEN  STUCK ON\n"
      "\"gone sick\"   STALE,UNHEALTHY   7          1             2             0       0s   never          10m ago    1m ago     1m ago   -\n"
      "gone          STALE             7          1             2             0       0s   never          1d ago     3d ago     3d ago   -\n"
      "stuck         UNHEALTHY,BEHIND  7          1             2             0       5m   never          6m ago     3s ago     1s ago   \"stuck:evt 9\" (status, 5m)\n"
      "sick          UNHEALTHY         7          1             2             0       0s   never          2h ago     3s ago     1s ago   -\n"
      "beatless      NO-HEARTBEAT      7          1             2             0       0s   never          5s ago     never      1s ago   -\n"
      "stopped       STOPPED,PARKED    -          -             -             3       -    -              -          -          2h ago   -\n"
      "parked        PARKED            7          1             2             2       0s   never          5s ago     3s ago     1s ago   -\n"
      "late          BEHIND            7          1             2             0       1h   10s ago        5s ago     3s ago     1s ago   -\n"
      "\"older poll\"  ok                7          1             2             0       0s   never          50s ago    1m ago     1m ago   -\n"
      "fine-a        ok                7          1             2             0       0s   3s ago         5s ago     3s ago     1s ago   -\n"
      "fine-b        ok                7          1             2             0       0s   never          5s ago     3s ago     1s ago   -\n");
}

// When the recorder's heartbeats and how far behind the camera is make it
// not well; the file is fresh and the camera healthy in every row.
TEST(StatusTable, HeartbeatsAndLagAsTheAlertsCountThem) {
  struct Case {
    const char* name;
    // A negative lastHeartbeatAgo stands for no heartbeat accepted so far.
    double heartbeats, lastHeartbeatAgo;  // before the file was written
    std::optional<double> behind;  // none: a file of an older tavesk
    double lastDeliveryAgo, lag;   // lastDeliveryAgo < 0: never delivered
    const char* state;
  };
  // The rows sit on both sides of the limits, which are themselves still allowed: 60 s without a
  // heartbeat is ok and 61 is not, 300 s behind is ok and 301 is not. For a file without behind, a
  // late last delivery counts if it was up to 300 s before writing; at 301 s it no longer does.
  const Case cases[] = {
      {"beating", 40, 4, 0, 30, 1.5, "ok"},
      {"first beat under way", 0, -1, 0, -1, 0, "ok"},
      {"first beat refused", 1, -1, 0, -1, 0, "NO-HEARTBEAT"},
      {"taken a minute ago", 40, 60, 0, 30, 1.5, "ok"},
      {"none taken for over a minute", 40, 61, 0, 30, 1.5, "NO-HEARTBEAT"},
      {"5 minutes behind", 40, 4, 300, 30, 1.5, "ok"},
      {"over 5 minutes behind", 40, 4, 301, 30, 1.5, "BEHIND"},
      {"behind, though the last delivery was prompt", 40, 4, 900, 30, 1.5,
       "BEHIND"},
      {"caught up, though the last delivery was late", 40, 4, 0, 30, 3600,
       "ok"},
      {"older file: over 5 minutes late", 40, 4, std::nullopt, 30, 301,
       "BEHIND"},
      {"older file: late, but 5 minutes ago", 40, 4, std::nullopt, 300, 3600,
       "BEHIND"},
      {"older file: late, but quiet since", 40, 4, std::nullopt, 301, 3600,
       "ok"},
      {"both", 40, 90, 900, 30, 1.5, "NO-HEARTBEAT,BEHIND"},
  };
  for (const Case& tc : cases) {
    CameraFigures c;
    c.camera = "cam";
    c.healthy = true;
    // One second before now, so that measuring from now instead of from written would show: the
    // heartbeat taken 60 s before writing is 61 s before now and would fail.
    c.written = kNow - 1;
    c.heartbeats = tc.heartbeats;
    c.lastHeartbeatAccepted =
        tc.lastHeartbeatAgo < 0 ? 0 : c.written - tc.lastHeartbeatAgo;
    c.behind = tc.behind;
    c.lastDelivery = tc.lastDeliveryAgo < 0 ? 0 : c.written - tc.lastDeliveryAgo;
    c.lastDeliveryLag = tc.lag;
    const std::string table =
        FormatStatusTable({c}, kNow, kDefaultStaleAfterSeconds);
    // The space after the state makes the match exact: a row with NO-HEARTBEAT,BEHIND does not
    // pass where only NO-HEARTBEAT is expected.
    EXPECT_THAT(table, MatchesRegex("CAMERA[^\n]*\ncam +" +
                                    std::string(tc.state) + " .*\n"))
        << tc.name;
    // IsWell and the STATE column draw on the same list of problems, so they must agree in every
    // row.
    EXPECT_EQ(IsWell(c, kNow, kDefaultStaleAfterSeconds),
              std::string(tc.state) == "ok")
        << tc.name;
  }
}

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another. Within a test they stay, and writing the same name again replaces the camera's figures.
class RunStatusTest : public ::testing::Test {
 protected:
  // Clears both texts first, so that what a test reads afterwards comes from this run alone. The
  // result is the exit status.
  int Run() {
    out_.clear();
    errors_.clear();
    return RunStatus(dir_.path(), kDefaultStaleAfterSeconds, kNow, &out_,
                     &errors_);
  }
  void Write(const std::string& name, const std::string& text) {
    WriteFile(dir_.Path(name), text);
  }
  // Splits the table into lines without their newlines. It needs the output to end in a newline,
  // as FormatStatusTable's does; otherwise end + 1 would wrap to 0 and the loop would not finish.
  std::vector<std::string> OutLines() {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out_.size();) {
      std::size_t end = out_.find('\n', at);
      lines.push_back(out_.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  }

  ScratchDir dir_;
  std::string out_, errors_;
};

TEST_F(RunStatusTest, ExitStatusFollowsTheWorstCamera) {
  Figures a, b;
  a.camera = "a";
  b.camera = "b";
  Write("a.prom", File(a));
  Write("b.prom", File(b));
  // Neither a metrics file nor one being written.
  Write("b.prom.tmp", "junk");
  Write(".c.prom.12345", "junk");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(errors_, "");
  EXPECT_THAT(OutLines(), ElementsAre(StartsWith("CAMERA"), StartsWith("a "),
                                      StartsWith("b ")));

  b.healthy = 0;
  Write("b.prom", File(b));
  EXPECT_EQ(Run(), 1);
  // b now comes before a although its name sorts later: its weight of 16 outranks the 0 of a.
  EXPECT_THAT(OutLines(),
              ElementsAre(StartsWith("CAMERA"), MatchesRegex("b +UNHEALTHY .*"),
                          MatchesRegex("a +ok .*")));

  b.healthy = 1;
  // One second over the limit of 60. The heartbeat in the file is now later than the time of
  // writing, which gives a negative gap and so no NO-HEARTBEAT beside STALE.
  b.written = kNow - 61;
  Write("b.prom", File(b));
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(OutLines()[1], MatchesRegex("b +STALE .*"));

  // Parked events are not well, running or stopped, however long ago.
  b.written = kNow - 2;
  b.parked = 1;
  Write("b.prom", File(b));
  EXPECT_EQ(Run(), 1);
  EXPECT_THAT(OutLines()[1], MatchesRegex("b +PARKED +10 +0 +0 +1 .*"));
  // Thirty days old and yet not STALE, because IsStale leaves out stopped cameras; it is STOPPED
  // and PARKED that keep the exit status at 1.
  Write("b.prom", StoppedFile("b", 2, kNow - 86400 * 30));
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(errors_, "");
  EXPECT_THAT(OutLines()[1], MatchesRegex("b +STOPPED,PARKED +- +- +- +2 .* 30d ago +-"));
}

TEST_F(RunStatusTest, ForeignFilesAreNamedAndLeftOut) {
  Write("a.prom", File(Figures()));
  Write("apt.prom",
        "# HELP apt_upgrades_pending Apt packages.\n"
        "apt_upgrades_pending{arch=\"amd64\"} 3\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(errors_, "tavesk-status: " + dir_.Path("apt.prom") +
                         ": not a tavesk metrics file: line 2: a metric "
                         "tavesk does not write: apt_upgrades_pending\n");
  EXPECT_EQ(OutLines().size(), 2u);
}

// What any instance can put in the shared directory: nothing blocks, nothing
// is read without bound, anything tavesk's that cannot be shown is a row of
// its own and a failure, and no name or camera ID reaches the terminal raw.
TEST(RunStatusHostile, EveryEntryIsReadSafelyAndShownEscaped) {
  // The literal is split before 1m because the digit 1 would otherwise be read as part of the \x9B
  // escape.
  const std::string hostileName = "\x1b[2J\xC2\x9B" "1m\xE2\x80\xAE.prom";
  // A raw string, so the backslashes are real characters: the table must print these visible
  // sequences in place of the bytes they name.
  const std::string shownName = R"(\x1b[2J\u009b1m\u202e.prom)";
  struct Case {
    std::string name;
    // Adds the case's entry beside the good a.prom. It returns void because the ASSERT macros need
    // that; a failed one leaves only this function, and the case still runs on.
    std::function<void(const std::string& dir)> make;
    std::string wantRow;    // the worst row, as a regular expression
    // Empty means that nothing goes to standard error and the exit status is 0.
    std::string wantError;  // the line on standard error after the path
  };
  Figures hostileCamera;
  // The newline at the end is escaped as the file format requires, since a raw one would end the
  // sample's line. The parser turns it into a real newline, and the table must then show it as
  // \x0a.
  hostileCamera.camera = "cam\x1b]0;pwned\x07\xC2\x85\xE2\x81\xA6x\\n";
  Figures hostileStuck;
  hostileStuck.camera = "cam";
  hostileStuck.stuckOn = "cam:\x1b]0;pwned\x07\xE2\x80\xAE";
  const std::string good = File(Figures());
  const Case cases[] = {
      {"fifo",
       [](const std::string& dir) { ASSERT_EQ(mkfifo((dir + "/x.prom").c_str(), 0600), 0); },
       "x\\.prom +UNREADABLE +- .*", "/x.prom: cannot be read: not a regular file"},
      {"link to a device",
       [](const std::string& dir) {
         ASSERT_EQ(symlink("/dev/zero", (dir + "/x.prom").c_str()), 0);
       },
       "x\\.prom +UNREADABLE .*", "/x.prom: cannot be read: a symbolic link out of the directory"},
      {"link out through the parent",
       [](const std::string& dir) {
         // The target is resolved from the directory that holds the link, so this points to the
         // parent directory and not to the good a.prom beside it.
         ASSERT_EQ(symlink("../a.prom", (dir + "/x.prom").c_str()), 0);
       },
       "x\\.prom +UNREADABLE .*", "/x.prom: cannot be read: a symbolic link out of the directory"},
      {"sparse file over the bound",
       [](const std::string& dir) {
         const int fd = open((dir + "/x.prom").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         // Sets the size to 16777217 bytes, one over 16 MiB, without writing data, so the test
         // needs hardly any disk space.
         ASSERT_EQ(ftruncate(fd, (16 << 20) + 1), 0);
         close(fd);
       },
       "x\\.prom +UNREADABLE .*", "/x.prom: cannot be read: larger than 16 MiB"},
      {"damaged tavesk file",
       [&](const std::string& dir) {
         // The newline closes the cut line, so the text is not merely missing its end. Series from
         // the second half, such as tavesk_metrics_timestamp_seconds, are gone. Which fault is
         // found first depends on where the cut falls, so the expected error stops before the
         // detail.
         WriteFile(dir + "/x.prom", good.substr(0, good.size() / 2) + "\n");
       },
       "x\\.prom +DAMAGED +- .*", "/x.prom: a damaged tavesk metrics file: "},
      {"hostile name",
       [&](const std::string& dir) { WriteFile(dir + "/" + hostileName, "tavesk_x\n"); },
       "\"?" + std::string(R"(\\x1b\[2J\\u009b1m\\u202e\.prom)") + "\"? +DAMAGED .*",
       "/" + shownName + ": a damaged tavesk metrics file: line 1: tavesk_x has no labels"},
      {"name that forges an escape",
       [](const std::string& dir) {
         // Here the name holds a plain backslash followed by x1b and no control byte. The
         // backslash must be shown doubled, or this name would look the same as one with a real
         // escape byte.
         WriteFile(dir + "/" + R"(\x1b[2J.prom)", "tavesk_x\n");
       },
       "\"?" + std::string(R"(\\\\x1b\[2J\.prom)") + "\"? +DAMAGED .*",
       "/" + std::string(R"(\\x1b[2J.prom)") +
           ": a damaged tavesk metrics file: line 1: tavesk_x has no labels"},
      {"hostile camera ID",
       [&](const std::string& dir) {
         WriteFile(dir + "/x.prom", File(hostileCamera));
       },
       std::string(R"("?cam\\x1b\]0;pwned\\x07\\u0085\\u2066x\\x0a"? +ok .*)"), ""},
      {"hostile stuck event",
       [&](const std::string& dir) {
         // Being stuck on an event is not a problem in itself: with behind at 0 the state is ok,
         // and the event only shows in the last column, 300 s giving "5m".
         WriteFile(dir + "/x.prom", File(hostileStuck));
       },
       std::string(R"(cam +ok .* "cam:\\x1b\]0;pwned\\x07\\u202e" \(status, 5m\))"), ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScratchDir dir;
    WriteFile(dir.Path("a.prom"), good);
    tc.make(dir.path());
    std::string out, errors;
    // Runs on a thread of its own so that a read that blocks, on the FIFO for instance, can be
    // noticed after 10 s instead of hanging the test.
    auto run = std::async(std::launch::async, [&] {
      return RunStatus(dir.path(), kDefaultStaleAfterSeconds, kNow, &out, &errors);
    });
    // Reporting the failure is not enough: the future from std::async waits for its thread, in get
    // and in its destructor, so a blocked reader must be released before going on.
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked";
      // A writer that comes and goes lets a blocked reader of a FIFO end.
      close(open(dir.Path("x.prom").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    // Must come before out and errors are read, because the other thread writes them until it has
    // finished.
    const int status = run.get();
    EXPECT_EQ(status, tc.wantError.empty() ? 0 : 1);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      lines.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    // The heading and two rows. This also catches a newline from a camera ID that got through, as
    // it would add a line.
    ASSERT_EQ(lines.size(), 3u) << out;
    // The case's row comes first even where both cameras are ok: with equal polls the raw IDs
    // decide, and "cam" alone or followed by the byte 0x1b sorts before "cam-1".
    EXPECT_THAT(lines[1], MatchesRegex(tc.wantRow));
    EXPECT_THAT(lines[2], StartsWith("cam-1 "));
    if (tc.wantError.empty()) {
      EXPECT_EQ(errors, "");
    } else {
      EXPECT_THAT(errors, StartsWith("tavesk-status: " + dir.path() + tc.wantError));
    }
    for (const std::string& text : {out, errors}) {
      // These are the control and formatting sequences planted in the names and IDs above. The
      // escaped forms do not match, being a backslash and ordinary characters. The newline is not
      // listed because the table's own lines end with it; the line count covers that one.
      for (std::string_view raw : {"\x1b", "\x07", "\xC2\x85", "\xC2\x9B", "\xE2\x80\xAE",
                                   "\xE2\x81\xA6"}) {
        EXPECT_EQ(text.find(raw), std::string::npos) << text;
      }
    }
  }
}

// Tells the two failures apart by exit status: 1 for a directory without metrics files, with no
// heading printed either, and 2 for a directory that cannot be opened.
TEST_F(RunStatusTest, NoCameraIsAFailureAndNoDirectoryAUsageError) {
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(errors_,
            "tavesk-status: no tavesk metrics files in " + dir_.path() + "\n");
  EXPECT_EQ(out_, "");

  std::string gone = dir_.Path("gone");
  // Called directly and not through Run, so errors_ is not cleared beforehand; the check for a
  // substring holds whether or not the earlier message is still there.
  EXPECT_EQ(RunStatus(gone, 60, kNow, &out_, &errors_), 2);
  EXPECT_THAT(errors_, HasSubstr("open " + gone + ": no such file"));
}

}  // namespace
}  // namespace tools::status
