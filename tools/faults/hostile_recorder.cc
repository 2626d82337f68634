// tavesk-hostile: the real tavesk against a recorder that answers the
// events query in hostile ways (huge and dense bodies, deep nesting, an
// endless trickle, a cut body, wrong types, integers beyond 64 bits, an
// empty 200, a page on a connection that stays open, a name lookup that
// hangs), with the real tavesk-receiver as the webhook. For each case:
// the process stays alive, the next good page is delivered, a heartbeat
// happens at least every 5.5 s from the process's start, SIGTERM ends it
// with status 0 within a second, and its peak memory is printed. Cases run
// in parallel, each with its own recorder, receiver and tavesk. Exits 1
// when a case fails.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "common/show.h"
#include "faults/hostile_server.h"
#include "faults/peers.h"
#include "faults/work_dir.h"

namespace tools::faults {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kToken[] = "hostile-token";
constexpr char kSecret[] = "hostile-secret";
constexpr char kCamera[] = "cam-h";
constexpr char kGoodID[] = "cam-h:good-1";
constexpr char kHangName[] = "hang.invalid";
// Just under the process's 8 MiB cap on an events body.
constexpr std::size_t kNearCap = (8u << 20) - 64;
constexpr int kAlways = INT_MAX;
// Long enough for two full heartbeat periods and a bit.
constexpr milliseconds kObserve{11'500};
constexpr milliseconds kMaxBeatGap{5'500};
constexpr milliseconds kStopBound{1'000};
// A few tens of MiB: what a page of events may take, whatever its shape.
constexpr std::int64_t kPeakBoundKiB = 64 * 1024;

std::string GoodPage(std::int64_t time_ms) {
  return R"([{"id":"good-1","time_ms":)" + std::to_string(time_ms) +
         R"(,"channel":1,"event_type":"motion","active":true}])";
}

// "[" + `item` repeated with commas + "]", at most `size` bytes.
std::string Dense(std::string_view item, std::size_t size) {
  std::string out = "[";
  out.reserve(size);
  out += item;
  while (out.size() + item.size() + 2 <= size) {
    out += ',';
    out += item;
  }
  out += ']';
  return out;
}

struct Case {
  std::string name;
  // The answer to the first events queries (kAlways: every one of them,
  // and it then carries the good page itself).
  std::function<Script(const std::string& good)> script;
  int hostile_count = 1;
  bool hang_lookup = false;
  // The good event must arrive within this time from the start.
  milliseconds deliver_within{10'000};
};

std::vector<Case> Cases() {
  const auto fixed = [](std::function<std::string()> make) {
    return [make](const std::string&) -> Script {
      return [make](Connection& c) { return c.Write(Answer(make())); };
    };
  };
  std::vector<Case> cases;
  cases.push_back({"dense-objects", fixed([] { return Dense("{}", kNearCap); })});
  cases.push_back({"dense-zeros", fixed([] { return Dense("0", kNearCap); })});
  // Real events, but older than the look-back, so that they are decoded
  // and then skipped rather than delivered.
  cases.push_back({"small-events", fixed([] {
                     const std::int64_t old = NowMS() - 2 * 86'400'000LL;
                     std::string out = "[";
                     for (std::int64_t i = 0;; ++i) {
                       std::string ev = R"({"id":"o)" + std::to_string(i) +
                                        R"(","time_ms":)" + std::to_string(old + i) +
                                        R"(,"channel":1,"event_type":"motion","active":true})";
                       if (out.size() + ev.size() + 2 > kNearCap) break;
                       if (i > 0) out += ',';
                       out += ev;
                     }
                     return out + "]";
                   })});
  cases.push_back({"deep-nesting", fixed([] {
                     return std::string(kNearCap / 2, '[') + std::string(kNearCap / 2, ']');
                   })});
  cases.push_back({"trickle", [](const std::string&) -> Script {
                     return [](Connection& c) {
                       if (!c.Write(Answer("", "Content-Length: 1000000\r\n")) ||
                           !c.Write("[")) {
                         return false;
                       }
                       while (c.Pause(seconds(1)) && c.Write(" ")) {
                       }
                       return false;
                     };
                   },
                   1, false, milliseconds(25'000)});
  cases.push_back({"cut-body", [](const std::string& good) -> Script {
                     return [good](Connection& c) {
                       const std::string length =
                           "Content-Length: " + std::to_string(good.size()) + "\r\n";
                       c.Write(Answer("", length) + good.substr(0, good.size() / 2));
                       return false;
                     };
                   }});
  cases.push_back({"wrong-types", fixed([] {
                     return std::string(
                         R"([{"id":7,"time_ms":"1765830067312","channel":"3",)"
                         R"("event_type":null,"active":"yes"}])");
                   })});
  cases.push_back({"huge-integers", fixed([] {
                     return std::string(
                         R"([{"id":"big","time_ms":123456789012345678901234567890,)"
                         R"("channel":18446744073709551616,"event_type":"motion",)"
                         R"("active":true}])");
                   })});
  cases.push_back({"empty-200", fixed([] { return std::string(); })});
  // The page is complete; the connection then stays open.
  cases.push_back({"open-length", [](const std::string& good) -> Script {
                     return [good](Connection& c) {
                       const std::string length =
                           "Content-Length: " + std::to_string(good.size() + 1000) + "\r\n";
                       if (c.Write(Answer("", length) + good)) c.Hold();
                       return false;
                     };
                   },
                   kAlways});
  cases.push_back({"open-chunked", [](const std::string& good) -> Script {
                     return [good](Connection& c) {
                       char size[32];
                       std::snprintf(size, sizeof size, "%zx\r\n", good.size());
                       if (c.Write(Answer("", "Transfer-Encoding: chunked\r\n") + size +
                                   good + "\r\n")) {
                         c.Hold();
                       }
                       return false;
                     };
                   },
                   kAlways});
  cases.push_back({"hang-lookup", [](const std::string&) -> Script { return nullptr; }, 0, true});
  return cases;
}

struct Options {
  std::string tavesk = TAVESK_PATH;
  std::string receiver = TAVESK_RECEIVER_PATH;
  std::string hang_library = TAVESK_HANG_LOOKUP_PATH;
  std::string cases;  // comma-separated names; empty for all
  std::int64_t jobs = 4;
};

struct Result {
  bool ran = false;
  std::string problems;  // empty: passed
  std::string delivered = "never";
  std::string max_gap = "-";
  std::string stop = "-";
  std::string peak = "n/a";
};

std::string Seconds(SteadyClock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s",
                std::chrono::duration<double>(d).count());
  return buf;
}

// Counts the lines of `log` that report a failed heartbeat.
int HeartbeatFailures(const fs::path& log) {
  std::istringstream lines(ReadFile(log));
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" msg=heartbeat ") != std::string::npos) ++n;
  }
  return n;
}

bool HasGood(const std::string& receiver) {
  std::vector<std::string> ids;
  return Delivered(receiver, &ids) &&
         std::find(ids.begin(), ids.end(), kGoodID) != ids.end();
}

Result RunCase(const Case& c, const Options& o, const fs::path& dir) {
  Result r;
  r.ran = true;
  std::vector<std::string> problems;
  const auto fail = [&](std::string p) { problems.push_back(std::move(p)); };

  ChildProcess receiver_process;
  Listening hook_tool;
  if (platform::Error err = StartListening(
          &receiver_process,
          {o.receiver, "--listen", "127.0.0.1:0", "--quiet"},
          {std::string("WEBHOOK_SECRET=") + kSecret}, &hook_tool)) {
    r.problems = "receiver: " + err.message();
    return r;
  }
  const std::string& hook = hook_tool.url;
  const std::string receiver = hook.substr(0, hook.rfind('/'));
  const std::string good = GoodPage(NowMS() - 2'000);
  HostileServer server(c.script(good), c.hostile_count, good);
  if (server.port() == 0) {
    r.problems = "cannot listen on 127.0.0.1";
    return r;
  }
  const std::string host = c.hang_lookup ? kHangName : "127.0.0.1";
  TaveskProcess tavesk(
      o.tavesk,
      {"OMRIK_BASE_URL=http://" + host + ":" + std::to_string(server.port()),
       std::string("OMRIK_API_TOKEN=") + kToken, "WEBHOOK_URL=" + hook,
       std::string("WEBHOOK_SECRET=") + kSecret,
       std::string("CAMERA_ID=") + kCamera, "EVENT_TYPE=",
       "OMRIK_PLUGIN_STATE_DIR=" + (dir / "state").string(), "POLL_SECONDS=1",
       "LOOKBACK_SECONDS=3600", "http_proxy=", "https_proxy=", "HTTP_PROXY=",
       "HTTPS_PROXY=", "ALL_PROXY=", "all_proxy="});
  const fs::path hang_file = dir / "hang";
  std::vector<std::string> hang_env;
  if (c.hang_lookup) {
    std::ofstream(hang_file).put('\n');
    hang_env = {"LD_PRELOAD=" + o.hang_library,
                std::string("TAVESK_HANG_NAME=") + kHangName,
                "TAVESK_HANG_FILE=" + hang_file.string()};
  }

  const fs::path log = dir / "tavesk.log";
  const SteadyClock::time_point start = SteadyClock::now();
  if (platform::Error err = tavesk.Start(log, hang_env)) {
    r.problems = err.message();
    return r;
  }
  // Watch until the heartbeat has had two periods and, unless the lookup
  // hangs on purpose, the good event has arrived or its time has passed.
  std::vector<SteadyClock::time_point> failed_beats;
  int logged = 0;
  SteadyClock::time_point delivered_at{};
  int early_status = -1;
  for (;;) {
    std::this_thread::sleep_for(milliseconds(50));
    const SteadyClock::time_point now = SteadyClock::now();
    if (const int n = HeartbeatFailures(log); n > logged) {
      failed_beats.insert(failed_beats.end(), n - logged, now);
      logged = n;
    }
    if (!c.hang_lookup && delivered_at == SteadyClock::time_point{} && HasGood(receiver)) {
      delivered_at = now;
    }
    early_status = tavesk.Wait(milliseconds(0));
    if (early_status != -1) break;
    const bool waited = now - start >= kObserve;
    const bool settled = c.hang_lookup || delivered_at != SteadyClock::time_point{} ||
                         now - start >= c.deliver_within;
    if (waited && settled) break;
  }
  const SteadyClock::time_point end = SteadyClock::now();
  const std::int64_t peak = PeakMemoryKiB(tavesk.pid());
  r.peak = ShowKiB(peak);
  if (peak > kPeakBoundKiB) fail("peak memory " + r.peak);

  // Every beat either reached the recorder or was reported as failed.
  std::vector<SteadyClock::time_point> beats = server.beats();
  beats.insert(beats.end(), failed_beats.begin(), failed_beats.end());
  std::sort(beats.begin(), beats.end());
  SteadyClock::duration gap{};
  SteadyClock::time_point last = start;
  for (SteadyClock::time_point b : beats) {
    gap = std::max(gap, b - last);
    last = b;
  }
  gap = std::max(gap, end - last);
  r.max_gap = Seconds(gap);
  if (gap > kMaxBeatGap) fail("heartbeat gap " + r.max_gap);

  if (early_status != -1) {
    fail("process ended by itself with status " + std::to_string(early_status));
  } else {
    const SteadyClock::time_point signalled = SteadyClock::now();
    tavesk.Signal(SIGTERM);
    int status = tavesk.Wait(kStopBound);
    const auto took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - signalled);
    r.stop = std::to_string(took.count()) + " ms, status " + std::to_string(status);
    if (status == -1) {
      // Release a hanging lookup so that the process can end at all.
      std::error_code ignored;
      const bool released = fs::remove(hang_file, ignored);
      status = tavesk.Wait(seconds(30));
      r.stop = "> 1 s, status " + std::to_string(status);
      fail(std::string("SIGTERM did not end it within 1 s") +
           (released ? " (it ended once the lookup was released)" : ""));
    }
    if (status != 0) fail("SIGTERM gave status " + std::to_string(status));
  }

  if (c.hang_lookup) {
    // Once the name resolves again, a new process on the same state
    // delivers the page; its stop waits for a first beat, so that the
    // signal cannot land before its signal handling is set up.
    std::error_code ignored;
    fs::remove(hang_file, ignored);
    const bool already = HasGood(receiver);
    const std::size_t beats_before = server.beats().size();
    const SteadyClock::time_point restart = SteadyClock::now();
    if (!tavesk.Start(dir / "tavesk2.log", hang_env) &&
        WaitFor([&] { return HasGood(receiver) && server.beats().size() > beats_before; },
                c.deliver_within)) {
      delivered_at = start + (SteadyClock::now() - restart);
      r.delivered = already ? "before restart"
                            : Seconds(SteadyClock::now() - restart) + " after restart";
    } else {
      fail("good page not delivered after the lookup recovered");
    }
    tavesk.Signal(SIGTERM);
    if (tavesk.Wait(seconds(10)) != 0) fail("restarted process did not stop with 0");
  } else if (delivered_at != SteadyClock::time_point{}) {
    r.delivered = Seconds(delivered_at - start);
    if (delivered_at - start > c.deliver_within) fail("good page late: " + r.delivered);
  } else {
    fail("good page never delivered (" + std::to_string(server.events_queries()) +
         " events queries)");
  }

  for (const std::string& p : problems) {
    if (!r.problems.empty()) r.problems += "; ";
    r.problems += p;
  }
  return r;
}

int Run(const Options& o) {
  std::vector<Case> all = Cases();
  std::vector<Case> chosen;
  for (const Case& c : all) {
    if (o.cases.empty() || ("," + o.cases + ",").find("," + c.name + ",") != std::string::npos) {
      chosen.push_back(c);
    }
  }
  if (chosen.empty()) {
    std::fprintf(stderr, "tavesk-hostile: no case matches --cases %s\n", o.cases.c_str());
    return 2;
  }
  WorkDir work;
  if (platform::Error err = work.Open("", "tavesk-hostile-")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  const fs::path& dir = work.path();

  std::vector<Result> results(chosen.size());
  std::atomic<std::size_t> next{0};
  std::mutex print_mu;
  std::vector<std::thread> workers;
  for (std::int64_t j = 0; j < std::max<std::int64_t>(o.jobs, 1); ++j) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next++) < chosen.size();) {
        const fs::path case_dir = dir / chosen[i].name;
        fs::create_directories(case_dir);
        results[i] = RunCase(chosen[i], o, case_dir);
        std::lock_guard<std::mutex> lock(print_mu);
        std::fprintf(stderr, "%s: %s\n", chosen[i].name.c_str(),
                     results[i].problems.empty() ? "pass" : results[i].problems.c_str());
      }
    });
  }
  for (std::thread& w : workers) w.join();

  bool ok = true;
  std::printf("%-14s %-5s %-22s %-10s %-20s %-10s %s\n", "case", "ok", "good page delivered",
              "beat gap", "SIGTERM", "peak mem", "problems");
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Result& r = results[i];
    ok = ok && r.problems.empty();
    std::printf("%-14s %-5s %-22s %-10s %-20s %-10s %s\n", chosen[i].name.c_str(),
                r.problems.empty() ? "PASS" : "FAIL", r.delivered.c_str(), r.max_gap.c_str(),
                r.stop.c_str(), r.peak.c_str(), r.problems.c_str());
  }
  if (!ok) {
    std::printf("logs kept in %s\n", dir.c_str());
    work.Keep();
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tools::faults

int main(int argc, char** argv) {
  using namespace tools;
  signal(SIGPIPE, SIG_IGN);
  faults::Options o;
  FlagSet flags(
      "usage: tavesk-hostile [flags]\n\n"
      "Runs tavesk against a hostile recorder, one case per recorder, and\n"
      "prints a table: good page delivered, largest heartbeat gap, SIGTERM\n"
      "time and status, peak memory. Exits 1 when a case fails.");
  flags.String("cases", &o.cases, "comma-separated case names; empty for all");
  flags.Int("jobs", &o.jobs, "cases run at once");
  flags.String("tavesk", &o.tavesk, "the tavesk binary");
  flags.String("receiver", &o.receiver, "the tavesk-receiver binary");
  flags.String("hang-library", &o.hang_library, "the preloaded lookup library");
  if (platform::Error err = flags.Parse(argc, argv)) {
    std::fprintf(stderr, "tavesk-hostile: %s (see --help)\n", err.message().c_str());
    return 2;
  }
  if (flags.help_requested()) {
    std::fputs(flags.Usage().c_str(), stdout);
    std::fputs("\ncases: dense-objects dense-zeros small-events deep-nesting trickle\n"
               "cut-body wrong-types huge-integers empty-200 open-length open-chunked\n"
               "hang-lookup\n", stdout);
    return 0;
  }
  return faults::Run(o);
}
