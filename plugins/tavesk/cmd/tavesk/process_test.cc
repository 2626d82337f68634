// The tavesk binary as the recorder runs it: configured through its
// environment alone, talking to loopback fakes of the recorder and the
// webhook, stopped by signals, judged by its exit status, its standard error
// and its cursor file.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/testing/child_process.h"
#include "platform/testing/other_user.h"
#include "testing_fakes.h"

namespace tavesk {
namespace {

using test_support::CursorText;
using test_support::FakeEvent;
using test_support::LogRecord;
using platform::test_support::ChildProcess;
using platform::test_support::Output;
using platform::test_support::SpawnOptions;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using Env = std::map<std::string, std::string>;

// Shorter than the process's 15 s time-out per request, so a process that
// ends within it was not merely released by that time-out.
constexpr std::chrono::seconds kExitBound{10};

// The "<device>:<inode>" of a descriptor, as systemd sets JOURNAL_STREAM.
std::string DevIno(int fd) {
  struct stat st;
  EXPECT_EQ(fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string DevNullDevIno() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::string dev_ino = DevIno(fd);
  close(fd);
  return dev_ino;
}

// How a run is started beyond its environment.
struct Launch {
  std::vector<std::string> args = {};
  // JOURNAL_STREAM names the collected standard error, as under systemd.
  bool stderr_is_journal = false;
};

// One run of the binary with exactly the environment given and the stop
// signals at their defaults, its standard error collected, standard input
// and output on /dev/null. A process still running at the end is killed.
class Tavesk final {
 public:
  explicit Tavesk(const Env& env, const Launch& launch = {}) {
    SpawnOptions options{.exact_env = true,
                         .out = Output::Null(),
                         .err = Output::Descriptor(stderr_.write_fd()),
                         .default_signals = true};
    for (const auto& [name, value] : env) options.env.push_back(name + "=" + value);
    if (launch.stderr_is_journal) {
      options.env.push_back("JOURNAL_STREAM=" + DevIno(stderr_.write_fd()));
    }
    std::vector<std::string> argv = {TAVESK_PATH};
    argv.insert(argv.end(), launch.args.begin(), launch.args.end());
    platform::Error err = child_.Start(argv, options);
    EXPECT_FALSE(err) << err.message();
    stderr_.CloseWriter();
  }

  void Signal(int sig) { ASSERT_TRUE(child_.Signal(sig)); }

  // The exit status (128 + the signal that ended it) once the process has
  // ended within `bound`; nothing when it is still running. The end of its
  // standard error marks its exit.
  std::optional<int> Wait(std::chrono::seconds bound = kExitBound) {
    if (status_) return status_;
    if (!stderr_.WaitForEOF(bound)) return std::nullopt;
    const int status = child_.Wait(bound);
    if (status >= 0) status_ = status;
    return status_;
  }

  std::string Stderr() { return stderr_.Text(); }
  std::vector<LogRecord> Records() { return stderr_.Records(); }
  bool WaitForLines(std::size_t n) { return stderr_.WaitForLines(n); }

 private:
  test_support::PipeCapture stderr_;
  ChildProcess child_;
  std::optional<int> status_;
};

// Passes when the process ends within the bound with exit status `code`.
::testing::AssertionResult ExitsWith(Tavesk& proc, int code) {
  std::optional<int> status = proc.Wait();
  if (!status) return ::testing::AssertionFailure() << "still running";
  if (*status > 128) {
    return ::testing::AssertionFailure() << "ended by signal " << *status - 128;
  }
  if (*status != code) {
    return ::testing::AssertionFailure() << "exit status " << *status
                                         << "; stderr: " << proc.Stderr();
  }
  return ::testing::AssertionSuccess();
}

// Waits until the text of the file at `path` satisfies `done`.
bool WaitForFileWhere(const std::string& path,
                      const std::function<bool(const std::string&)>& done) {
  const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitBound;
  while (!done(test_support::ReadFile(path))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits until the file at `path` holds exactly `text`.
bool WaitForFile(const std::string& path, const std::string& text) {
  return WaitForFileWhere(path,
                          [&](const std::string& got) { return got == text; });
}

// Waits until the file at `path` holds `part` somewhere.
bool WaitForFileHolding(const std::string& path, const std::string& part) {
  return WaitForFileWhere(path, [&](const std::string& text) {
    return text.find(part) != std::string::npos;
  });
}

// The value of the metrics file's time stamp sample; empty when it has none.
std::string MetricsTime(const std::string& text) {
  const std::string key =
      "\ntavesk_metrics_timestamp_seconds{camera=\"cam-1\"} ";
  std::size_t at = text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return text.substr(at, text.find('\n', at) - at);
}

std::int64_t NowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The recorder, the webhook and a state directory for one run.
struct Peers {
  test_support::FakeRecorder recorder;
  test_support::FakeWebhook webhook;
  test_support::ScratchDir dir;
  test_support::ScratchDir locks;
  test_support::ScratchDir claims;

  std::string CursorPath() const { return dir.Path("cursor.json"); }

  Env Environment() const {
    return {{"OMRIK_BASE_URL", recorder.URL()},
            {"OMRIK_API_TOKEN", "tok"},
            {"WEBHOOK_URL", webhook.URL()},
            {"WEBHOOK_SECRET", "s3cret"},
            {"CAMERA_ID", "cam-1"},
            {"OMRIK_PLUGIN_STATE_DIR", dir.path()},
            {"POLL_SECONDS", "3600"},
            {"LOOKBACK_SECONDS", "3600"},
            {"LOCK_DIR", locks.path()},
            {"CLAIM_DIR", claims.path()}};
  }
};

// Events e1..en a second apart, in the last minute: inside the look-back.
std::vector<FakeEvent> RecentEvents(int n) {
  const std::int64_t base = NowMS() - 60'000;
  std::vector<FakeEvent> events;
  for (int i = 1; i <= n; ++i) events.push_back({"e" + std::to_string(i), base + 1'000 * i});
  return events;
}

std::vector<std::string> IDs(std::initializer_list<int> numbers) {
  std::vector<std::string> ids;
  for (int i : numbers) ids.push_back("cam-1:e" + std::to_string(i));
  return ids;
}

// RFC 3339 with milliseconds: 2006-01-02T15:04:05.000 and then Z or an
// offset such as +02:00.
bool IsLogTime(std::string_view t) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (t.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(t[i])) != 0
                               : t[i] == kShape[i];
    if (!ok) return false;
  }
  std::string_view zone = t.substr(kShape.size());
  if (zone == "Z") return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
         std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[4])) &&
         std::isdigit(static_cast<unsigned char>(zone[5]));
}

MATCHER_P3(Record, level, msg, err, "") {
  return arg.level == level && arg.msg == msg && arg.err == err;
}

TEST(ProcessStartTest, BadEnvironmentGivesOneConfigLineAndStatus2) {
  struct Case {
    const char* name;
    Env changes;  // an empty value removes the variable
    std::string message;
  };
  const Case cases[] = {
      {"missing CAMERA_ID", {{"CAMERA_ID", ""}}, "CAMERA_ID is required"},
      {"POLL_SECONDS of 0", {{"POLL_SECONDS", "0"}}, "POLL_SECONDS must be a positive integer"},
      {"bad LOOKBACK_SECONDS before missing WEBHOOK_URL",
       {{"LOOKBACK_SECONDS", "-1"}, {"WEBHOOK_URL", ""}},
       "LOOKBACK_SECONDS must be a non-negative integer"},
      {"METRICS_FILE not .prom", {{"METRICS_FILE", "/tmp/cam-1.txt"}},
       "METRICS_FILE must be an absolute path ending in .prom"},
      {"METRICS_FILE in a missing directory",
       {{"METRICS_FILE", "/nonexistent-tavesk-dir/cam-1.prom"}},
       "METRICS_FILE: directory /nonexistent-tavesk-dir does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    Env env = peers.Environment();
    for (const auto& [name, value] : c.changes) {
      if (value.empty()) {
        env.erase(name);
      } else {
        env[name] = value;
      }
    }
    Tavesk proc(env);
    ASSERT_TRUE(ExitsWith(proc, 2));
    std::vector<LogRecord> records = proc.Records();
    ASSERT_THAT(records, SizeIs(1)) << proc.Stderr();
    EXPECT_TRUE(IsLogTime(records[0].time)) << records[0].time;
    EXPECT_EQ(proc.Stderr(), "time=" + records[0].time +
                                 " level=ERROR msg=config err=\"" + c.message + "\"\n");
    EXPECT_EQ(peers.recorder.RequestCount(), 0u);
    EXPECT_THAT(peers.dir.Names(), IsEmpty());
  }
}

TEST(ProcessStartTest, UnusableCursorFileGivesOneLoadCursorLineAndStatus2) {
  struct Case {
    const char* name;
    std::string content;
    std::string err_prefix;
  };
  const Case cases[] = {
      {"negative from_ms", "{\"from_ms\":-1,\"seen_ids\":[\"e1\"]}\n",
       "decode cursor: from_ms must be non-negative"},
      {"not JSON", "cursor\n", "decode cursor: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    test_support::WriteFile(peers.CursorPath(), c.content);
    Tavesk proc(peers.Environment());
    ASSERT_TRUE(ExitsWith(proc, 2));
    std::vector<LogRecord> records = proc.Records();
    ASSERT_THAT(records, SizeIs(1)) << proc.Stderr();
    EXPECT_EQ(records[0].level, "ERROR");
    EXPECT_EQ(records[0].msg, "load cursor");
    EXPECT_THAT(records[0].err, StartsWith(c.err_prefix));
    // Left as it was, and nothing was sent: the heartbeat task starts later.
    EXPECT_EQ(test_support::ReadFile(peers.CursorPath()), c.content);
    EXPECT_THAT(peers.dir.Names(), ElementsAre("cursor.json", "tavesk.lock"));
    EXPECT_EQ(peers.recorder.RequestCount(), 0u);
  }
}

// A clean stop takes the file away, so that a stopped camera leaves no
// figures for the collector to serve; only a process that died leaves one.
TEST(ProcessStopTest, MetricsFileIsWrittenWhileRunningAndRemovedAtStop) {
  Peers peers;
  test_support::ScratchDir textfiles;
  const std::string metrics = textfiles.Path("cam-1.prom");
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  Env env = peers.Environment();
  env["METRICS_FILE"] = metrics;
  Tavesk proc(env);
  // Written at start; the first cycle is over once the cursor is saved.
  ASSERT_TRUE(WaitForFileHolding(metrics, "tavesk_metrics_timestamp_seconds"));
  ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[0])));
  ASSERT_TRUE(WaitForFileHolding(
      metrics, "\ntavesk_events_delivered_total{camera=\"cam-1\"} 1\n"));

  proc.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(proc, 0));
  EXPECT_EQ(proc.Stderr(), "");
  EXPECT_THAT(textfiles.Names(), ::testing::IsEmpty());
  // Nothing of it in the state directory.
  EXPECT_THAT(peers.dir.Names(), ElementsAre("cursor.json", "tavesk.lock"));
}

TEST(ProcessStopTest, SignalWhileIdleEndsWithStatus0AndNoLog) {
  struct Case {
    int sig;
    std::string poll_seconds;
  };
  const Case cases[] = {
      {SIGTERM, "3600"},
      // The longest interval the configuration accepts still waits.
      {SIGINT, "9223372036"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    Peers peers;
    std::vector<FakeEvent> events = RecentEvents(1);
    peers.recorder.SetEvents(events);
    Env env = peers.Environment();
    env["POLL_SECONDS"] = c.poll_seconds;
    Tavesk proc(env);
    // Up, and its first cycle over: the cursor file is written after it.
    ASSERT_TRUE(peers.recorder.WaitForHeartbeats(1));
    ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[0])));

    proc.Signal(c.sig);
    ASSERT_TRUE(ExitsWith(proc, 0));
    EXPECT_EQ(proc.Stderr(), "");
    EXPECT_EQ(peers.webhook.IDs(), IDs({1}));
    EXPECT_EQ(peers.recorder.EventQueries().size(), 1u);
  }
}

TEST(ProcessStopTest, SignalDuringWebhookPostSavesWhatWasDelivered) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(2);
  peers.recorder.SetEvents(events);
  peers.webhook.HoldAttempt(2);
  Tavesk proc(peers.Environment());
  ASSERT_TRUE(peers.webhook.WaitForDeliveries(2));  // the second one hangs

  proc.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(proc, 0));
  std::vector<LogRecord> records = proc.Records();
  ASSERT_THAT(records, SizeIs(1)) << proc.Stderr();
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "poll");
  EXPECT_THAT(records[0].err, StartsWith("post webhook: "));
  EXPECT_THAT(records[0].err, EndsWith("context canceled"));
  EXPECT_EQ(test_support::ReadFile(peers.CursorPath()), CursorText(events[0]));
}

TEST(ProcessStopTest, RestartResumesFromCursorWithoutDeliveringAgain) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(3);
  peers.recorder.SetEvents(events);
  {
    Tavesk first(peers.Environment());
    ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[2])));
    first.Signal(SIGTERM);
    ASSERT_TRUE(ExitsWith(first, 0));
  }
  ASSERT_EQ(peers.webhook.IDs(), IDs({1, 2, 3}));
  const std::size_t queries_before = peers.recorder.EventQueries().size();

  Env env = peers.Environment();
  env["POLL_SECONDS"] = "1";
  Tavesk second(env);
  // A second query means the first cycle of this run is over.
  ASSERT_TRUE(peers.recorder.WaitForEventQueries(queries_before + 2));
  second.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(second, 0));

  // The recorder served the same events again; the cursor covered them.
  EXPECT_EQ(peers.webhook.IDs(), IDs({1, 2, 3}));
  const std::string resumed = peers.recorder.EventQueries()[queries_before];
  EXPECT_THAT(resumed, StartsWith("after_id=e3&from=" + std::to_string(events[2].time_ms) + "&"));
  EXPECT_EQ(test_support::ReadFile(peers.CursorPath()), CursorText(events[2]));
}

TEST(ProcessRunTest, MetricsFileIsRewrittenWhileACycleHangs) {
  Peers peers;
  test_support::ScratchDir textfiles;
  const std::string metrics = textfiles.Path("cam-1.prom");
  peers.recorder.SetEvents(RecentEvents(1));
  peers.webhook.HoldAttempt(1);
  Env env = peers.Environment();
  env["METRICS_FILE"] = metrics;
  Tavesk proc(env);
  ASSERT_TRUE(peers.webhook.WaitForDeliveries(1));
  std::string first;
  ASSERT_TRUE(WaitForFileWhere(metrics, [&](const std::string& text) {
    first = MetricsTime(text);
    return !first.empty();
  }));

  std::string next;
  ASSERT_TRUE(WaitForFileWhere(metrics, [&](const std::string& text) {
    next = text;
    return !MetricsTime(text).empty() && MetricsTime(text) != first;
  }));
  // Rewritten on its own schedule while the first cycle still waits for
  // the webhook's answer.
  EXPECT_EQ(peers.webhook.Deliveries()[0].status, 0);
  EXPECT_NE(next.find("\ntavesk_poll_cycles_total{camera=\"cam-1\"} 0\n"),
            std::string::npos);
  proc.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(proc, 0));
}

TEST(ProcessRunTest, UnwritableStateDirReportsEachCycleAndDeliversAgain) {
  Peers peers;
  peers.recorder.SetEvents(RecentEvents(2));
  // A dangling symbolic link as the state directory: reading finds no
  // cursor, so the start succeeds, but the directory cannot be created
  // (file modes would not stop root).
  const std::string state = peers.dir.Path("state");
  ASSERT_EQ(symlink(peers.dir.Path("missing/state").c_str(), state.c_str()), 0);
  Env env = peers.Environment();
  env["OMRIK_PLUGIN_STATE_DIR"] = state;
  env["POLL_SECONDS"] = "1";
  Tavesk proc(env);
  ASSERT_TRUE(proc.WaitForLines(4));
  ASSERT_TRUE(peers.webhook.WaitForDeliveries(4));
  proc.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(proc, 0));

  std::vector<LogRecord> records = proc.Records();
  ASSERT_GE(records.size(), 4u);
  const std::string save_err = records[0].err;
  EXPECT_THAT(save_err, ::testing::HasSubstr(state));
  for (int cycle = 0; cycle < 2; ++cycle) {
    EXPECT_THAT(records[2 * cycle], Record("WARN", "save cursor", save_err));
    EXPECT_THAT(records[2 * cycle + 1], Record("WARN", "poll", save_err));
  }
  std::vector<std::string> ids = peers.webhook.IDs();
  ids.resize(4);
  EXPECT_EQ(ids, IDs({1, 2, 1, 2}));
  EXPECT_THAT(peers.dir.Names(), ElementsAre("state"));
}

TEST(ProcessStartTest, HelpAndVersionAsFirstArgumentPrintAndExit0) {
  struct Case {
    std::vector<std::string> args;
    std::string out_prefix;
  };
  const Case cases[] = {
      {{"--help"}, "usage: tavesk [--help | --version]\n"},
      {{"--version", "--help"}, std::string("tavesk ") + TAVESK_VERSION + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ChildProcess child;
    test_support::PipeCapture err;
    std::vector<std::string> argv = {TAVESK_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No settings at all: the environment is not read.
    ASSERT_FALSE(child.Start(argv, {.exact_env = true,
                                    .out = Output::Pipe(),
                                    .err = Output::Descriptor(err.write_fd())}));
    err.CloseWriter();
    std::string out;
    ASSERT_TRUE(child.ReadToEnd(&out, test_support::kWaitBound));
    EXPECT_EQ(child.Wait(test_support::kWaitBound), 0);
    EXPECT_THAT(out, StartsWith(c.out_prefix));
    if (c.args[0] == "--help") {
      EXPECT_THAT(out, EndsWith("See man tavesk.\n"));
    } else {
      EXPECT_EQ(out, c.out_prefix);
    }
    EXPECT_EQ(err.Text(), "");
  }
}

TEST(ProcessStartTest, OtherArgumentsAreIgnored) {
  const std::vector<std::string> cases[] = {
      {"--verbose"}, {"-h"}, {"run", "--help"}, {"--HELP"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Peers peers;
    Env env = peers.Environment();
    env.erase("CAMERA_ID");
    Tavesk proc(env, {.args = args});
    ASSERT_TRUE(ExitsWith(proc, 2));
    ASSERT_THAT(proc.Records(), ElementsAre(Record("ERROR", "config", "CAMERA_ID is required")));
  }
}

// Under systemd the journal reads the sd-daemon prefix as the record's
// priority; anywhere else the line stays exactly as it was, also when the
// variable was inherited by a process whose standard error goes elsewhere.
TEST(ProcessLogTest, PriorityPrefixOnlyWhenStandardErrorIsTheJournal) {
  struct Case {
    const char* name;
    bool stderr_is_journal;
    std::string journal_stream;  // when not the collected standard error
    std::string prefix;
  };
  const Case cases[] = {
      {"the journal", true, "", "<3>"},
      {"a plain stream", false, "", ""},
      {"inherited, another stream", false, DevNullDevIno(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peers peers;
    Env env = peers.Environment();
    env.erase("CAMERA_ID");
    if (!c.journal_stream.empty()) env["JOURNAL_STREAM"] = c.journal_stream;
    Tavesk proc(env, {.stderr_is_journal = c.stderr_is_journal});
    ASSERT_TRUE(ExitsWith(proc, 2));
    const std::string text = proc.Stderr();
    ASSERT_THAT(text, StartsWith(c.prefix + "time="));
    const std::string line = text.substr(c.prefix.size());
    std::vector<LogRecord> records = test_support::ParseLog(line);
    ASSERT_THAT(records, SizeIs(1)) << text;
    EXPECT_EQ(line, "time=" + records[0].time +
                        " level=ERROR msg=config err=\"CAMERA_ID is required\"\n");
  }
}

// A second process on a state directory in use stops after its short wait,
// before it reads the cursor or sends anything, with a status that a
// supervisor retries; the first carries on. The lock ends with the process
// that held it, however it ends.
TEST(ProcessStateDirTest, OneProcessPerStateDirectory) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  Tavesk first(peers.Environment());
  ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[0])));

  {
    Tavesk second(peers.Environment());
    ASSERT_TRUE(ExitsWith(second, 75));
    EXPECT_THAT(second.Records(),
                ElementsAre(Record("ERROR", "lock state dir",
                                   "lock " + peers.dir.path() + ": held by another process")));
  }
  EXPECT_EQ(peers.webhook.IDs(), IDs({1}));
  EXPECT_EQ(peers.recorder.EventQueries().size(), 1u);
  EXPECT_THAT(peers.dir.Names(), ElementsAre("cursor.json", "tavesk.lock"));

  first.Signal(SIGKILL);
  ASSERT_EQ(first.Wait(), 128 + SIGKILL);
  Tavesk third(peers.Environment());
  ASSERT_TRUE(peers.recorder.WaitForEventQueries(2));
  third.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(third, 0));
  // As in the overlapping restart below, the signal may cut the query short.
  EXPECT_THAT(third.Stderr(), Not(::testing::HasSubstr("lock state dir")));
  EXPECT_EQ(peers.webhook.IDs(), IDs({1}));
}

// Where the state directory cannot be made at start (its parent is a
// dangling symbolic link here, as file modes would not stop root), the
// process runs unlocked and reports each failed save; once it can be made,
// the process makes it locked, and a second process on it stops as at any
// start.
TEST(ProcessStateDirTest, DirectoryMadeOnlyLaterIsLockedAsItIsMade) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  const std::string parent = peers.dir.Path("parent");
  const std::string state = parent + "/state";
  ASSERT_EQ(symlink(peers.dir.Path("later").c_str(), parent.c_str()), 0);
  Env env = peers.Environment();
  env["OMRIK_PLUGIN_STATE_DIR"] = state;
  env["POLL_SECONDS"] = "1";
  Tavesk first(env);
  ASSERT_TRUE(first.WaitForLines(2));
  EXPECT_EQ(first.Records()[0].msg, "save cursor");

  ASSERT_EQ(mkdir(peers.dir.Path("later").c_str(), 0700), 0);
  ASSERT_TRUE(WaitForFile(state + "/cursor.json", CursorText(events[0])));
  Tavesk second(env);
  ASSERT_TRUE(ExitsWith(second, 75));
  EXPECT_THAT(second.Records(),
              ElementsAre(Record("ERROR", "lock state dir",
                                 "lock " + state + ": held by another process")));
  first.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(first, 0));
}

// A state directory removed while the process runs is made again and locked
// at its next cycle, so a second process on it stops; one replaced by a
// directory that another process holds stops this one, with nothing saved
// into it and one record.
TEST(ProcessStateDirTest, DirectoryRemovedOrReplacedWhileRunning) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(2);
  peers.recorder.SetEvents({events[0]});
  const std::string state = peers.dir.Path("state");
  const std::string cursor = state + "/cursor.json";
  Env env = peers.Environment();
  env["OMRIK_PLUGIN_STATE_DIR"] = state;
  env["POLL_SECONDS"] = "1";
  Tavesk first(env);
  ASSERT_TRUE(WaitForFile(cursor, CursorText(events[0])));

  std::filesystem::remove_all(state);
  peers.recorder.SetEvents(events);
  ASSERT_TRUE(WaitForFile(cursor, CursorText(events[1])));
  {
    Tavesk second(env);
    ASSERT_TRUE(ExitsWith(second, 75));
    EXPECT_THAT(second.Records(),
                ElementsAre(Record("ERROR", "lock state dir",
                                   "lock " + state + ": held by another process")));
  }

  // The test stands for the other process.
  ASSERT_EQ(rename(state.c_str(), peers.dir.Path("old").c_str()), 0);
  ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
  const int held = open((state + "/tavesk.lock").c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(ExitsWith(first, 75));
  close(held);
  std::vector<LogRecord> errors;
  for (const LogRecord& r : first.Records()) {
    if (r.level == "ERROR") errors.push_back(r);
  }
  EXPECT_THAT(errors, ElementsAre(Record("ERROR", "lock state dir",
                                         "lock " + state + ": held by another process")));
  EXPECT_EQ(first.Records().back().level, "ERROR");
  EXPECT_THAT(platform::test_support::ListDir(state), ElementsAre("tavesk.lock"));
  EXPECT_EQ(peers.webhook.IDs(), IDs({1, 2}));
}

// A supervisor that starts the new process before the old one has finished
// its clean stop: the new one waits for the lock instead of failing.
TEST(ProcessStateDirTest, RestartOverlappingTheOldProcesssStopSucceeds) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(2);
  peers.recorder.SetEvents(events);
  Tavesk old(peers.Environment());
  ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[1])));

  Tavesk next(peers.Environment());
  old.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(old, 0));
  ASSERT_TRUE(peers.recorder.WaitForEventQueries(2));
  next.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(next, 0));
  // The signal may cut the new process's first query short, which is
  // reported as a poll warning; what matters is that it got the lock.
  EXPECT_THAT(next.Stderr(), Not(::testing::HasSubstr("lock state dir")));
  EXPECT_EQ(peers.webhook.IDs(), IDs({1, 2}));
}

// A copied settings file: its own state directory, but the same camera from
// the same recorder to the same webhook. The camera's claim names the first
// state directory, so the copy is refused with one record and status 78,
// which a supervisor does not restart, before it sends anything: while the
// first one runs, and after it has stopped. So is another camera given the
// first one's metrics file. An operator's claim request moves the camera to
// the copy's directory at its next start; then the first one is refused.
TEST(ProcessInstanceLockTest, CopiedSettingsFileIsRefusedForGoodUntilClaimed) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  test_support::ScratchDir textfiles, otherState;
  const std::string metricsFile = textfiles.Path("cam.prom");
  Env env = peers.Environment();
  env["METRICS_FILE"] = metricsFile;
  auto first = std::make_unique<Tavesk>(env);
  ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[0])));

  Env copy = env;
  copy["OMRIK_PLUGIN_STATE_DIR"] = otherState.path();
  const std::string refused =
      "camera cam-1 from the same recorder to the same webhook belongs to the "
      "state directory " + peers.dir.path() + "; to move it here, stop the "
      "camera there and run tavesk-ctl --state-dir " + otherState.path() +
      " claim";
  {
    Tavesk second(copy);
    ASSERT_TRUE(ExitsWith(second, 78));
    EXPECT_THAT(second.Records(), ElementsAre(Record("ERROR", "claim camera", refused)));
  }
  Env other = copy;
  other["CAMERA_ID"] = "cam-2";
  {
    Tavesk third(other);
    ASSERT_TRUE(ExitsWith(third, 78));
    EXPECT_THAT(third.Records(),
                ElementsAre(Record("ERROR", "lock metrics file",
                                   "metrics file " + metricsFile +
                                       ": held by another process")));
  }
  first->Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(*first, 0));
  first.reset();
  // Whichever starts first later, as at boot.
  {
    Tavesk second(copy);
    ASSERT_TRUE(ExitsWith(second, 78));
    EXPECT_THAT(second.Records(), ElementsAre(Record("ERROR", "claim camera", refused)));
  }
  EXPECT_EQ(peers.webhook.IDs(), IDs({1}));
  EXPECT_EQ(peers.recorder.EventQueries().size(), 1u);
  EXPECT_THAT(otherState.Names(), ElementsAre("tavesk.lock"));

  // What tavesk-ctl claim leaves there.
  test_support::WriteFile(otherState.Path("request-c1.json"),
                          "{\"id\":\"c1\",\"command\":\"claim\"}\n");
  {
    Tavesk moved(copy);
    ASSERT_TRUE(WaitForFileHolding(otherState.Path("outcome-c1.json"),
                                   "taken over from the state directory " +
                                       peers.dir.path()));
    ASSERT_TRUE(peers.recorder.WaitForEventQueries(2));
    moved.Signal(SIGTERM);
    ASSERT_TRUE(ExitsWith(moved, 0));
    EXPECT_THAT(moved.Stderr(), Not(::testing::HasSubstr("claim camera")));
  }
  EXPECT_THAT(otherState.Names(), Not(::testing::Contains("request-c1.json")));
  Tavesk back(env);
  ASSERT_TRUE(ExitsWith(back, 78));
  EXPECT_THAT(back.Records(),
              ElementsAre(Record(
                  "ERROR", "claim camera",
                  "camera cam-1 from the same recorder to the same webhook "
                  "belongs to the state directory " + otherState.path() +
                  "; to move it here, stop the camera there and run "
                  "tavesk-ctl --state-dir " + peers.dir.path() + " claim")));
}

// The attacks of another local user on a running camera: a lock held on the
// state directory itself (any user can open a 0755 directory) neither
// stops the camera nor makes tavesk-ctl see one running, and the lock file
// that counts can be opened by the directory's owner alone; the directory
// keeps its mode.
TEST(ProcessStateDirTest, AnotherUserCannotHoldTheStateDirectorysLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  const std::string state = peers.dir.Path("state");
  ASSERT_EQ(chmod(peers.dir.path().c_str(), 0755), 0);
  Env env = peers.Environment();
  env["OMRIK_PLUGIN_STATE_DIR"] = state;
  const mode_t old = umask(022);
  Tavesk first(env);
  umask(old);
  ASSERT_TRUE(WaitForFile(state + "/cursor.json", CursorText(events[0])));

  struct stat st;
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((state + "/tavesk.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string lockFile = state + "/tavesk.lock";
  EXPECT_EQ(platform::test_support::AsOtherUser([&] {
              const int fd = open(lockFile.c_str(), O_RDONLY | O_NONBLOCK);
              return fd < 0 && errno == EACCES ? 1 : 0;
            }),
            1);

  first.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(first, 0));
  const int held = open(state.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  Tavesk second(env);
  ASSERT_TRUE(peers.recorder.WaitForEventQueries(2));
  second.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(second, 0));
  close(held);
  EXPECT_THAT(second.Stderr(), Not(::testing::HasSubstr("lock state dir")));
}

// A lock directory that cannot be made leaves the box unguarded: reported
// once at start, and the process works on.
TEST(ProcessInstanceLockTest, UnusableLockDirIsAWarningOnly) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  test_support::WriteFile(peers.locks.Path("file"), "");
  Env env = peers.Environment();
  env["LOCK_DIR"] = peers.locks.Path("file/locks");
  Tavesk proc(env);
  ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[0])));
  proc.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(proc, 0));
  std::vector<LogRecord> records = proc.Records();
  ASSERT_THAT(records, SizeIs(1)) << proc.Stderr();
  EXPECT_EQ(records[0].level, "WARN");
  EXPECT_EQ(records[0].msg, "lock dir");
  EXPECT_THAT(records[0].err, StartsWith("mkdir " + peers.locks.Path("file/locks") + ": "));
}

// Where a service manager's notification socket would be.
class NotifySocket final {
 public:
  static constexpr char kFiller[] = "X=1";

  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }

  // The next notice, waiting at most `bound`; empty when none came.
  std::string Next(std::chrono::milliseconds bound) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n <= 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
  }

  // Sends datagrams of kFiller to itself until its queue takes no more, as
  // a service manager that stopped reading would leave it. A sender has a
  // buffer of its own, so each fresh one sends until even a fresh one
  // cannot.
  void Fill() {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    for (int sent = 1; sent > 0;) {
      const int sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
      ASSERT_GE(sender, 0);
      ASSERT_EQ(::fcntl(sender, F_SETFL, O_NONBLOCK), 0);
      sent = 0;
      while (::sendto(sender, kFiller, 3, 0,
                      reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 3) {
        ++sent;
      }
      ::close(sender);
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Ready only once the settings, the locks and the cursor are in place, and
// never for a bad setting; then the status line follows delivery.
TEST(ProcessNotifyTest, ReadyAfterTheStartThenTheStatusLine) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(2);
  peers.recorder.SetEvents(events);
  test_support::ScratchDir sockets;
  NotifySocket manager(sockets.Path("notify"));
  Env env = peers.Environment();
  env["NOTIFY_SOCKET"] = manager.path();

  Env bad = env;
  bad.erase("CAMERA_ID");
  Tavesk refused(bad);
  ASSERT_TRUE(ExitsWith(refused, 2));
  EXPECT_EQ(manager.Next(std::chrono::milliseconds(0)), "");

  Tavesk proc(env);
  EXPECT_EQ(manager.Next(test_support::kWaitBound),
            "READY=1\nSTATUS=waiting for first delivery poll; 0 delivered, "
            "no good poll yet");
  std::string status;
  for (int i = 0; i < 5 && status.find("; 2 delivered") == std::string::npos; ++i) {
    status = manager.Next(test_support::kWaitBound);
  }
  EXPECT_THAT(status, StartsWith("STATUS=webhook delivery active; 2 delivered, "
                                 "last good poll 20"));
  EXPECT_THAT(status, EndsWith("Z"));
  proc.Signal(SIGTERM);
  ASSERT_TRUE(ExitsWith(proc, 0));
  EXPECT_EQ(proc.Stderr(), "");
}

// A service manager whose queue is full holds up neither the start nor the
// stop: the notice is dropped with one warning, READY=1 comes again with a
// later status line once there is room, and SIGTERM ends the process at
// once.
TEST(ProcessNotifyTest, FullQueueHoldsUpNeitherTheStartNorTheStop) {
  Peers peers;
  std::vector<FakeEvent> events = RecentEvents(1);
  peers.recorder.SetEvents(events);
  test_support::ScratchDir sockets;
  NotifySocket manager(sockets.Path("notify"));
  manager.Fill();
  Env env = peers.Environment();
  env["NOTIFY_SOCKET"] = manager.path();
  Tavesk proc(env);
  ASSERT_TRUE(WaitForFile(peers.CursorPath(), CursorText(events[0])));
  ASSERT_TRUE(proc.WaitForLines(1));

  // Read as the manager would once it reads again.
  std::string notice = NotifySocket::kFiller;
  while (notice == NotifySocket::kFiller) {
    notice = manager.Next(test_support::kWaitBound);
  }
  EXPECT_THAT(notice,
              StartsWith("READY=1\nSTATUS=webhook delivery active; 1 delivered"));
  manager.Fill();
  proc.Signal(SIGTERM);
  ASSERT_TRUE(proc.Wait(std::chrono::seconds(1))) << "still running";
  ASSERT_TRUE(ExitsWith(proc, 0));
  EXPECT_THAT(proc.Records(),
              ElementsAre(Record("WARN", "notify",
                                 "notify " + manager.path() +
                                     ": queue full, notice dropped")));
}

}  // namespace
}  // namespace tavesk
