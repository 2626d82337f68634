// The operator figures of the real tavesk binary, run with default settings
// against a loopback fake recorder (204 for heartbeats, [] for events) and a
// receiver, each run in a fresh state directory:
//   - start-up: spawn to the first heartbeat the recorder receives;
//   - private memory (Private_Clean + Private_Dirty) after it settled;
//   - CPU used while idle (nothing to deliver), per minute, beside that of
//     a plain libcurl client making the same requests in the same window
//     (plain_client, against a recorder of its own), and beside that of a
//     second tavesk writing its metrics file (METRICS_FILE) every 5 s,
//     against a recorder of its own too;
//   - exit status 0 after SIGTERM;
//   - proportional set size (Pss) per instance after each delivered a
//     backlog, for one instance alone and for 20 side by side, as on a box
//     with many cameras.
// Each figure is printed with its target and PASS or OVER. Exits 1 when the
// process misbehaves (no heartbeat, a delivery, an unclean exit), else 0.
//
// Usage: process_figures [--window=SECONDS] (the idle window, at least 30;
// default 60).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "canned_server.h"
#include "platform/testing/child_process.h"

namespace {

using platform::test_support::ChildProcess;
using platform::test_support::Output;
using platform::test_support::SpawnOptions;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kStartupTargetMs = 5;
constexpr double kMemoryTargetMiB = 3;
constexpr double kIdleCpuTargetMsPerMin = 8;
// Idle CPU of tavesk over that of the plain client.
constexpr double kIdleCpuTargetRatio = 1.1;
// Idle CPU of tavesk writing its metrics file over that of one that does not.
constexpr double kIdleCpuMetricsTargetRatio = 1.1;
constexpr int kStartupRuns = 5;
constexpr auto kSettle = 10s;
constexpr auto kExitWait = 10s;
constexpr int kInstances = 20;
constexpr int kBacklog = 50;  // events per camera, one page

constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";
constexpr std::string_view kNoEvents =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Content-Length: 2\r\n\r\n[]";
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

// The recorder's plugin API with nothing to report: it notes when the
// first heartbeat of the current run arrives.
class FakeRecorder final {
 public:
  std::string_view Answer(std::string_view head) {
    if (head.starts_with("POST /api/plugin/heartbeat ")) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!first_beat_) {
        first_beat_ = SteadyClock::now();
        cv_.notify_all();
      }
      ++beats_;
      return kNoContent;
    }
    if (head.starts_with("GET /api/plugin/events/")) {
      std::lock_guard<std::mutex> lock(mu_);
      ++polls_;
      return kNoEvents;
    }
    return kNotFound;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    first_beat_.reset();
    beats_ = polls_ = 0;
  }

  std::optional<SteadyClock::time_point> WaitFirstBeat(SteadyClock::duration limit) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return first_beat_.has_value(); });
    return first_beat_;
  }

  int beats() {
    std::lock_guard<std::mutex> lock(mu_);
    return beats_;
  }
  int polls() {
    std::lock_guard<std::mutex> lock(mu_);
    return polls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SteadyClock::time_point> first_beat_;  // guarded by mu_
  int beats_ = 0;  // guarded by mu_
  int polls_ = 0;  // guarded by mu_
};

// A recorder with a backlog: each camera's first events query gets
// kBacklog events from the last half minute, every later query none.
class BacklogRecorder final {
 public:
  BacklogRecorder() {
    const std::int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string body = "[";
    for (int i = 0; i < kBacklog; ++i) {
      if (i > 0) body += ',';
      body += R"({"id":"evt-)" + std::to_string(i) + R"(","time_ms":)" +
              std::to_string(now_ms - 30'000 + i * 100) +
              R"(,"channel":1,"event_type":"motion","active":true})";
    }
    body += "]";
    page_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string_view Answer(std::string_view head) {
    if (head.starts_with("POST /api/plugin/heartbeat ")) return kNoContent;
    constexpr std::string_view kEvents = "GET /api/plugin/events/";
    if (!head.starts_with(kEvents)) return kNotFound;
    head.remove_prefix(kEvents.size());
    const std::string camera(head.substr(0, head.find_first_of("?/ ")));
    std::lock_guard<std::mutex> lock(mu_);
    return served_.insert(camera).second ? std::string_view(page_) : kNoEvents;
  }

 private:
  std::string page_;
  std::mutex mu_;
  std::set<std::string> served_;  // guarded by mu_
};

std::string URLFor(int port, std::string_view path = "") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One started tavesk process with its own state directory and log file.
class Child final {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    process_.reset();  // killed and reaped before its files go
    if (!dir_.empty()) {
      std::remove((dir_ + "/cursor.json").c_str());
      std::remove((dir_ + "/cam.prom").c_str());
      std::remove(LogPath().c_str());
      rmdir(dir_.c_str());
    }
  }

  // Starts the binary with default settings (or, with recorderPort 0, with
  // an empty environment, which it refuses at once); *spawned_at is taken
  // just before the spawn.
  // With `metrics`, it writes its metrics file too.
  bool Start(int recorderPort, int receiverPort, SteadyClock::time_point* spawned_at,
             const std::string& camera = "cam-1", bool metrics = false) {
    char dir[] = "/tmp/tavesk-figures-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    dir_ = dir;
    SpawnOptions options{.exact_env = true,
                         .out = Output::Inherit(),
                         .err = Output::File(LogPath())};
    if (recorderPort != 0) {
      options.env = {
          "OMRIK_BASE_URL=" + URLFor(recorderPort),
          "OMRIK_API_TOKEN=figures-token",
          "WEBHOOK_URL=" + URLFor(receiverPort, "/hook"),
          "WEBHOOK_SECRET=figures-secret",
          "CAMERA_ID=" + camera,
          "OMRIK_PLUGIN_STATE_DIR=" + dir_,
      };
      if (metrics) options.env.push_back("METRICS_FILE=" + dir_ + "/cam.prom");
    }
    process_ = std::make_unique<ChildProcess>();
    *spawned_at = SteadyClock::now();
    if (platform::Error err = process_->Start({TAVESK_PATH}, options)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return false;
    }
    return true;
  }

  // SIGTERM, then waits for the exit; the exit status, or -1 when the
  // process did not exit in time.
  int Terminate() {
    process_->Signal(SIGTERM);
    return process_->Wait(kExitWait);  // on time-out the destructor kills it
  }

  // Waits for an exit without signalling; the exit status or -1, and the
  // CPU time the process used in its life.
  int Wait(double* cpu_ms) {
    rusage usage{};
    const int status = process_->Wait(ChildProcess::kNoLimit, &usage);
    *cpu_ms = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec)) / 1e3;
    return status;
  }

  pid_t pid() const { return process_ != nullptr ? process_->pid() : -1; }
  std::string Log() const { return ReadFile(LogPath()); }

 private:
  std::string LogPath() const { return dir_ + "/stderr.log"; }

  std::unique_ptr<ChildProcess> process_;
  std::string dir_;
};

// The value in kB of `key` ("Private_Dirty:") in an smaps text, summed over
// every occurrence.
long SumKiB(const std::string& text, std::string_view key) {
  long total = 0;
  for (std::size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') {
      total += std::strtol(text.c_str() + at + key.size(), nullptr, 10);
    }
  }
  return total;
}

struct Private {
  long clean = 0;
  long dirty = 0;
};

// Private kB per mapping name, largest first ("[anon]" for nameless ones).
std::vector<std::pair<Private, std::string>> PrivateByMapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, Private> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') < line.find(' ')) {
      // "start-end perms offset dev inode [name]": the name is field six.
      std::istringstream fields(line);
      std::string skip;
      for (int i = 0; i < 5; ++i) fields >> skip;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anon]";
      continue;
    }
    if (line.starts_with("Private_Clean:")) {
      by_name[name].clean += std::strtol(line.c_str() + 14, nullptr, 10);
    } else if (line.starts_with("Private_Dirty:")) {
      by_name[name].dirty += std::strtol(line.c_str() + 14, nullptr, 10);
    }
  }
  std::vector<std::pair<Private, std::string>> out(by_name.size());
  std::transform(by_name.begin(), by_name.end(), out.begin(), [](const auto& kv) {
    return std::make_pair(kv.second, kv.first);
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first.clean + a.first.dirty > b.first.clean + b.first.dirty;
  });
  return out;
}

const char* Verdict(double value, double target) {
  return value <= target ? "PASS" : "OVER";
}

// Private_Clean + Private_Dirty of `pid` in MiB, printed with `label`, the
// target and the mappings that hold most of it. Negative when unreadable.
double ReportMemory(pid_t pid, const std::string& label, std::size_t top) {
  const std::string rollup =
      ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (rollup.empty()) return -1;
  const long clean = SumKiB(rollup, "Private_Clean:");
  const long dirty = SumKiB(rollup, "Private_Dirty:");
  const long rss = SumKiB(rollup, "Rss:");
  const double mib = static_cast<double>(clean + dirty) / 1024;
  std::printf("%s: %.2f MiB (Private_Clean %ld kB + Private_Dirty %ld kB; "
              "Rss %ld kB)  target <= %.0f MiB  %s\n",
              label.c_str(), mib, clean, dirty, rss, kMemoryTargetMiB,
              Verdict(mib, kMemoryTargetMiB));
  if (top > 0) {
    std::printf("  largest private mappings (clean + dirty kB):\n");
    std::vector<std::pair<Private, std::string>> maps = PrivateByMapping(pid);
    for (std::size_t i = 0; i < maps.size() && i < top; ++i) {
      std::printf("    %5ld + %5ld  %s\n", maps[i].first.clean,
                  maps[i].first.dirty, maps[i].second.c_str());
    }
  }
  return mib;
}

// CPU used by the process so far: utime + stime from /proc/PID/stat, in
// clock ticks, and the exact run time of its live threads from schedstat.
struct CpuSample {
  long ticks = 0;
  std::int64_t thread_ns = 0;   // on a CPU
  std::int64_t waiting_ns = 0;  // runnable, waiting for a CPU
  int threads = 0;
};

CpuSample SampleCpu(pid_t pid) {
  CpuSample s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string stat = ReadFile(proc + "/stat");
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream after(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && after >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  s.ticks = utime + stime;
  if (DIR* d = opendir((proc + "/task").c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string sched = ReadFile(proc + "/task/" + e->d_name + "/schedstat");
      char* end = nullptr;
      s.thread_ns += std::strtoll(sched.c_str(), &end, 10);
      s.waiting_ns += std::strtoll(end, nullptr, 10);
      ++s.threads;
    }
    closedir(d);
  }
  return s;
}

bool g_failed = false;

void Fail(const std::string& what) {
  std::printf("FAIL: %s\n", what.c_str());
  g_failed = true;
}

double Millis(SteadyClock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Prints the median, min and max of `ms` (sorted here) under `label`, with
// the start-up target when `judged`.
void ReportTimes(const char* label, std::vector<double> ms, bool judged) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  const double median = ms[ms.size() / 2];
  std::printf("%s: %.2f ms (median of %zu; min %.2f, max %.2f)", label, median,
              ms.size(), ms.front(), ms.back());
  if (judged) {
    std::printf("  target <= %.0f ms  %s", kStartupTargetMs,
                Verdict(median, kStartupTargetMs));
  }
  std::printf("\n");
}

struct Startup {
  std::vector<double> wall_ms;
  // Read just after the first heartbeat arrived: time the process spent
  // on a CPU and waiting for one (the latter is the machine's load).
  std::vector<double> cpu_ms;
  std::vector<double> waiting_ms;
};

// Spawns the binary `runs` times, each until its first heartbeat.
Startup MeasureStartup(FakeRecorder& recorder, int recorderPort,
                       int receiverPort, int runs) {
  Startup ms;
  for (int i = 0; i < runs; ++i) {
    recorder.Reset();
    Child child;
    SteadyClock::time_point spawned;
    if (!child.Start(recorderPort, receiverPort, &spawned)) {
      Fail("cannot start tavesk");
      return ms;
    }
    std::optional<SteadyClock::time_point> beat = recorder.WaitFirstBeat(10s);
    if (!beat) {
      Fail("no heartbeat within 10 s\n" + child.Log());
      return ms;
    }
    const CpuSample cpu = SampleCpu(child.pid());
    ms.wall_ms.push_back(Millis(*beat - spawned));
    ms.cpu_ms.push_back(static_cast<double>(cpu.thread_ns) / 1e6);
    ms.waiting_ms.push_back(static_cast<double>(cpu.waiting_ns) / 1e6);
    if (child.Terminate() != 0) Fail("start-up run did not exit with status 0");
  }
  return ms;
}

// The part of start-up that is loading alone: spawn to the exit (status 2)
// of a process given no configuration, which ends right after the dynamic
// loader and the static initialisers have run.
struct Load {
  std::vector<double> wall_ms;
  std::vector<double> cpu_ms;
};

Load MeasureLoad(int runs) {
  Load ms;
  for (int i = 0; i < runs; ++i) {
    Child child;
    SteadyClock::time_point spawned;
    if (!child.Start(0, 0, &spawned)) return ms;
    double cpu = 0;
    const int status = child.Wait(&cpu);
    ms.wall_ms.push_back(Millis(SteadyClock::now() - spawned));
    ms.cpu_ms.push_back(cpu);
    if (status != 2) Fail("an unconfigured start did not exit with status 2");
  }
  return ms;
}

// Idle CPU of `pid` over `window`, from /proc/PID/stat (as operators read
// it) and, exactly, from the run time of its threads; beside it, in the
// same window, the exact run time of the plain client `plain` and of
// `withMetrics`, a tavesk writing its metrics file.
void ReportIdleCpu(pid_t pid, FakeRecorder& recorder, pid_t plain,
                   FakeRecorder& plainRecorder, pid_t withMetrics,
                   SteadyClock::duration window) {
  const CpuSample before = SampleCpu(pid);
  const CpuSample plainBefore = SampleCpu(plain);
  const CpuSample metricsBefore = SampleCpu(withMetrics);
  const int beats_before = recorder.beats();
  const int polls_before = recorder.polls();
  const int plain_requests_before = plainRecorder.beats() + plainRecorder.polls();
  const SteadyClock::time_point start = SteadyClock::now();
  std::this_thread::sleep_for(window);
  const CpuSample after = SampleCpu(pid);
  const CpuSample plainAfter = SampleCpu(plain);
  const CpuSample metricsAfter = SampleCpu(withMetrics);
  const double minutes = std::chrono::duration<double>(SteadyClock::now() - start).count() / 60;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  const double stat_rate =
      static_cast<double>(after.ticks - before.ticks) * tick_ms / minutes;
  const double exact_rate =
      static_cast<double>(after.thread_ns - before.thread_ns) / 1e6 / minutes;
  const double plain_rate =
      static_cast<double>(plainAfter.thread_ns - plainBefore.thread_ns) / 1e6 / minutes;
  const long long seconds =
      std::chrono::duration_cast<std::chrono::seconds>(window).count();
  std::printf("idle CPU over %lld s: %.1f ms/min (utime+stime, counted in "
              "%.0f ms steps)  target <= %.0f ms/min  %s\n",
              seconds, stat_rate, tick_ms, kIdleCpuTargetMsPerMin,
              Verdict(stat_rate, kIdleCpuTargetMsPerMin));
  std::printf("idle CPU over %lld s, exact run time of its %d threads "
              "(schedstat): %.2f ms/min  target <= %.0f ms/min  %s\n",
              seconds, after.threads, exact_rate, kIdleCpuTargetMsPerMin,
              Verdict(exact_rate, kIdleCpuTargetMsPerMin));
  std::printf("  in the window: %d heartbeats, %d event polls\n",
              recorder.beats() - beats_before, recorder.polls() - polls_before);
  std::printf("plain libcurl client, same requests, same window: %.2f ms/min "
              "(%d requests)\n",
              plain_rate,
              plainRecorder.beats() + plainRecorder.polls() - plain_requests_before);
  if (plain_rate > 0) {
    const double ratio = exact_rate / plain_rate;
    std::printf("ratio idle CPU tavesk / plain client = %.2f  target <= %.1f  %s\n",
                ratio, kIdleCpuTargetRatio, Verdict(ratio, kIdleCpuTargetRatio));
  }
  const double metrics_rate =
      static_cast<double>(metricsAfter.thread_ns - metricsBefore.thread_ns) /
      1e6 / minutes;
  std::printf("tavesk with METRICS_FILE, same window: %.2f ms/min (%d "
              "threads)\n",
              metrics_rate, metricsAfter.threads);
  if (exact_rate > 0) {
    const double ratio = metrics_rate / exact_rate;
    std::printf("ratio idle CPU metrics on / off = %.2f  target <= %.1f  %s\n",
                ratio, kIdleCpuMetricsTargetRatio,
                Verdict(ratio, kIdleCpuMetricsTargetRatio));
  }
  if (after.threads != before.threads) {
    std::printf("  note: thread count changed from %d to %d during the window\n",
                before.threads, after.threads);
  }
}

}  // namespace

// Pss of `pid` in kB; negative when unreadable.
long PssKiB(pid_t pid) {
  const std::string rollup =
      ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup");
  return rollup.empty() ? -1 : SumKiB(rollup, "Pss:");
}

// Waits until `receiver` has taken `posts` requests, at most 60 s.
bool WaitForPosts(const bench::CannedServer& receiver, long posts) {
  const SteadyClock::time_point until = SteadyClock::now() + 60s;
  while (receiver.requests() < posts) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Pss per instance after a backlog: one instance alone, then kInstances side
// by side. Pss charges each shared page to its sharers in equal parts, so
// the second figure times the count is what the instances cost the box.
void ReportManyInstances() {
  BacklogRecorder recorder;
  bench::CannedServer recorderServer(
      [&](std::string_view head) { return recorder.Answer(head); });
  bench::CannedServer receiver([](std::string_view) { return kNoContent; });
  if (!recorderServer.Start() || !receiver.Start()) {
    Fail("cannot listen on 127.0.0.1");
    return;
  }
  std::vector<Child> children(kInstances);
  SteadyClock::time_point spawned;
  if (!children[0].Start(recorderServer.port(), receiver.port(), &spawned,
                         "cam-1") ||
      !WaitForPosts(receiver, kBacklog)) {
    Fail("one instance did not deliver its backlog\n" + children[0].Log());
    return;
  }
  std::this_thread::sleep_for(1s);
  const long alone = PssKiB(children[0].pid());
  for (int i = 1; i < kInstances; ++i) {
    if (!children[i].Start(recorderServer.port(), receiver.port(), &spawned,
                           "cam-" + std::to_string(i + 1))) {
      Fail("cannot start instance " + std::to_string(i + 1));
      return;
    }
  }
  if (!WaitForPosts(receiver, static_cast<long>(kInstances) * kBacklog)) {
    Fail("the instances did not deliver their backlogs");
    return;
  }
  std::this_thread::sleep_for(1s);
  long total = 0, least = -1, most = 0;
  for (Child& c : children) {
    const long pss = PssKiB(c.pid());
    if (pss < 0) {
      Fail("an instance is not running\n" + c.Log());
      return;
    }
    total += pss;
    least = least < 0 ? pss : std::min(least, pss);
    most = std::max(most, pss);
  }
  std::printf("Pss after a backlog of %d events, one instance alone: %.2f MiB\n",
              kBacklog, static_cast<double>(alone) / 1024);
  std::printf("Pss per instance, %d instances after a backlog of %d each: "
              "%.2f MiB mean (%.2f-%.2f), %.1f MiB in all\n",
              kInstances, kBacklog,
              static_cast<double>(total) / kInstances / 1024,
              static_cast<double>(least) / 1024,
              static_cast<double>(most) / 1024,
              static_cast<double>(total) / 1024);
  for (Child& c : children) {
    if (c.Terminate() != 0) Fail("an instance did not exit with status 0");
  }
  if (receiver.requests() != static_cast<long>(kInstances) * kBacklog) {
    Fail("the instances delivered " + std::to_string(receiver.requests()) +
         " events, not " + std::to_string(kInstances * kBacklog));
  }
}

int main(int argc, char** argv) {
  int window_s = 60;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--window=")) {
      window_s = std::atoi(arg.data() + 9);
    } else {
      std::fprintf(stderr, "usage: %s [--window=SECONDS]\n", argv[0]);
      return 1;
    }
  }
  if (window_s < 30) {
    std::fprintf(stderr, "the idle window must be at least 30 s\n");
    return 1;
  }

  FakeRecorder recorder;
  bench::CannedServer recorderServer(
      [&](std::string_view head) { return recorder.Answer(head); });
  bench::CannedServer receiver([](std::string_view) { return kNoContent; });
  if (!recorderServer.Start() || !receiver.Start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  const int rport = recorderServer.port();
  const int wport = receiver.port();
  std::printf("binary: %s\n", TAVESK_PATH);
  // A binary linked moments ago has page-cache pages not yet written back,
  // which smaps counts as dirty; flush it so they count as the clean file
  // pages they are for an installed binary.
  if (int fd = open(TAVESK_PATH, O_RDONLY | O_CLOEXEC); fd >= 0) {
    fsync(fd);
    close(fd);
  }

  // Start-up, over several fresh processes, and the share of it that is
  // loading the program and its libraries.
  Startup startup = MeasureStartup(recorder, rport, wport, kStartupRuns);
  ReportTimes("start-up to first heartbeat", startup.wall_ms, true);
  ReportTimes("  its CPU time by then", startup.cpu_ms, false);
  ReportTimes("  its time waiting for a CPU by then", startup.waiting_ms, false);
  Load load = MeasureLoad(kStartupRuns);
  ReportTimes("  of which loading (spawn to exit without configuration)",
              load.wall_ms, false);
  ReportTimes("  CPU time of loading", load.cpu_ms, false);

  // The plain client for the idle comparison, with a recorder of its own
  // so that each side's requests are counted apart; started now so that it
  // has settled too when the window opens.
  FakeRecorder plainRecorder;
  bench::CannedServer plainServer(
      [&](std::string_view head) { return plainRecorder.Answer(head); });
  ChildProcess plain;
  if (!plainServer.Start()) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  if (platform::Error err = plain.Start(
          {PLAIN_CLIENT_BINARY, std::to_string(plainServer.port()), "cam-1"},
          SpawnOptions{.exact_env = true})) {
    Fail("cannot start the plain client: " + err.message());
    return 1;
  }

  // Memory and idle CPU of one long-running process.
  recorder.Reset();
  Child child;
  SteadyClock::time_point spawned;
  if (!child.Start(rport, wport, &spawned)) {
    Fail("cannot start tavesk");
    return 1;
  }
  std::this_thread::sleep_for(kSettle);
  const std::string settled =
      "private memory after " + std::to_string(kSettle.count()) + " s";
  if (ReportMemory(child.pid(), settled, 10) < 0) {
    Fail("tavesk is not running after start-up\n" + child.Log());
    return 1;
  }
  {
    // Pages of shared libraries that no other process maps count as
    // private; beside a second instance, as on a box running many, they are
    // shared and only what this process wrote stays private. It watches a
    // camera of its own: a second instance of the same camera is refused.
    Child second;
    if (!second.Start(rport, wport, &spawned, "cam-2")) {
      Fail("cannot start a second tavesk");
    } else {
      std::this_thread::sleep_for(1s);
      ReportMemory(child.pid(), "  the same beside a second instance", 0);
      if (second.Terminate() != 0) Fail("second instance did not exit with status 0");
    }
  }

  // The same settings plus METRICS_FILE, with a recorder of its own, settled
  // before the window opens.
  FakeRecorder metricsRecorder;
  bench::CannedServer metricsServer(
      [&](std::string_view head) { return metricsRecorder.Answer(head); });
  Child withMetrics;
  if (!metricsServer.Start() ||
      !withMetrics.Start(metricsServer.port(), wport, &spawned, "cam-1",
                         /*metrics=*/true)) {
    Fail("cannot start tavesk with METRICS_FILE");
    return 1;
  }
  std::this_thread::sleep_for(kSettle);

  ReportIdleCpu(child.pid(), recorder, plain.pid(), plainRecorder,
                withMetrics.pid(), std::chrono::seconds(window_s));
  if (withMetrics.Terminate() != 0) {
    Fail("tavesk with METRICS_FILE did not exit with status 0");
  }
  if (std::string log = withMetrics.Log(); !log.empty()) {
    std::printf("tavesk with METRICS_FILE wrote to standard error:\n%s",
                log.c_str());
  }
  plain.Signal(SIGKILL);
  plain.Wait(kExitWait);

  const int status = child.Terminate();
  std::printf("exit status after SIGTERM: %d  %s\n", status,
              status == 0 ? "PASS" : "FAIL");
  if (status != 0) g_failed = true;
  if (receiver.requests() != 0) Fail("the receiver got a delivery");
  if (std::string log = child.Log(); !log.empty()) {
    std::printf("tavesk wrote to standard error:\n%s", log.c_str());
  }
  ReportManyInstances();
  return g_failed ? 1 : 0;
}
