// tavesk-flaky-webhook: the real tavesk against a tavesk-sim that answers a
// share of events queries 503 and a tavesk-receiver that answers a share of
// deliveries 500, with events offered live at a fixed rate, once for each
// RETRY_ATTEMPTS value asked for. Prints, per run, what was offered and
// delivered per second, what was lost, out of order or delivered twice, and
// the backlog (offered but not yet delivered) at its largest and at the end.
// Exits 1 on a lost or reordered event, 2 when a run could not be made.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "faults/delivery_check.h"
#include "faults/peers.h"
#include "faults/work_dir.h"

namespace tools::faults {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using platform::Error;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyClock = std::chrono::steady_clock;

// The simulator and tavesk must be given the same token, and the receiver and tavesk the same
// secret; SimCount() also uses the token to read the statistics.
constexpr char kToken[] = "flaky-token";
constexpr char kSecret[] = "flaky-secret";
constexpr char kCamera[] = "cam-flaky";

// main() binds its flags straight to these fields, so the initial values are the defaults. They
// offer about 200 * 60 = 12000 events a run.
struct Options {
  std::string attempts = "0,3";
  std::int64_t seconds = 60;
  double rate = 200;
  double fail_rate = 0.05;
  std::int64_t poll_seconds = 1;
  std::int64_t seed = 1;
  std::string tavesk = TAVESK_PATH;
  std::string sim = TAVESK_SIM_PATH;
  std::string receiver = TAVESK_RECEIVER_PATH;
  std::string dir;  // empty: a fresh temporary directory, removed at the end
};

// Filled in by RunOnce() and read by Run() only when that returns true; after a failure it may be
// half filled.
struct Figures {
  std::int64_t attempts = 0;
  double seconds = 0;  // from the first events query to the stop
  std::int64_t offered = 0;
  std::int64_t delivered = 0;
  std::int64_t lost = 0;
  std::int64_t out_of_order = 0;
  std::int64_t duplicates = 0;
  std::int64_t unknown = 0;
  // Sampled about once a second, so a shorter peak between two samples doesn't show.
  std::int64_t max_backlog = 0;
  std::int64_t end_backlog = 0;
  int exit_status = 0;
};

// Events the simulator has offered for kCamera so far. A failed request and an answer without
// "events" both give -1, so callers need only test for a negative count.
std::int64_t SimCount(const std::string& sim) {
  json::Value v;
  if (!GetJSON(sim, "/debug/stats", kToken, &v)) return -1;
  const json::Value* events = Member(v, "events");
  return events != nullptr ? Int(*events, kCamera) : -1;
}

// One run with `attempts`; false when it could not be made.
bool RunOnce(const Options& o, std::int64_t attempts, const fs::path& dir,
             Figures* f) {
  f->attempts = attempts;
  const std::string seed = std::to_string(o.seed);
  // to_string() writes six decimals, so 0.05 is passed on as 0.050000, the same text to both
  // peers.
  const std::string fail_rate = std::to_string(o.fail_rate);
  // Locals are destroyed in reverse order, so on every return path tavesk, declared further down,
  // goes before the two peers it talks to.
  ChildProcess sim_process;
  ChildProcess receiver_process;
  Listening sim_tool;
  Listening hook_tool;
  // Port 0 lets the system pick a free port; the address actually in use comes back in the
  // Listening.
  Error err = StartListening(
      &sim_process,
      {o.sim, "--listen", "127.0.0.1:0", "--token", kToken, "--rate",
       std::to_string(o.rate), "--fail-rate", fail_rate, "--seed", seed},
      {}, &sim_tool);
  // Skipped when the simulator failed to start, so that err still holds that first error below.
  if (!err) {
    err = StartListening(&receiver_process,
                         {o.receiver, "--listen", "127.0.0.1:0", "--quiet",
                          "--fail-rate", fail_rate, "--seed", seed},
                         {std::string("WEBHOOK_SECRET=") + kSecret},
                         &hook_tool);
  }
  if (err) {
    std::fprintf(stderr, "flaky-webhook: %s\n", err.message().c_str());
    return false;
  }
  const std::string& sim = sim_tool.url;
  const std::string& hook = hook_tool.url;
  // The webhook URL up to its last slash is the base that Counts() and Delivered() query; tavesk
  // gets the whole URL.
  const std::string receiver = hook.substr(0, hook.rfind('/'));
  // Names both the state directory and the log, such as retries3 and retries3.log, so that runs
  // with different values share neither.
  const std::string run = "retries" + std::to_string(attempts);
  TaveskProcess tavesk(
      o.tavesk, {"OMRIK_BASE_URL=" + sim,
                 std::string("OMRIK_API_TOKEN=") + kToken,
                 "WEBHOOK_URL=" + hook,
                 std::string("WEBHOOK_SECRET=") + kSecret,
                 std::string("CAMERA_ID=") + kCamera, "EVENT_TYPE=",
                 "OMRIK_PLUGIN_STATE_DIR=" + (dir / run).string(),
                 "POLL_SECONDS=" + std::to_string(o.poll_seconds),
                 "LOOKBACK_SECONDS=3600",
                 "RETRY_ATTEMPTS=" + std::to_string(attempts)});
  if (Error e = tavesk.Start(dir / (run + ".log"))) {
    std::fprintf(stderr, "flaky-webhook: %s\n", e.message().c_str());
    return false;
  }
  // The simulator's camera, and its events, begin with the first query.
  if (!WaitFor([&] { return SimCount(sim) >= 0; }, seconds(30))) {
    std::fprintf(stderr, "flaky-webhook: tavesk never asked for events\n");
    return false;
  }
  // Taken only once the simulator has seen a query, so tavesk's startup doesn't lower the rates.
  const SteadyClock::time_point start = SteadyClock::now();
  const SteadyClock::time_point end = start + seconds(o.seconds);
  // Each deadline is counted from start, not from the end of the last sample, so slow answers from
  // the peers don't add up to drift. With 60 seconds the samples fall at 1, 2, ... 60, and min()
  // keeps the last from going past the end.
  for (SteadyClock::time_point next = start + seconds(1);; next += seconds(1)) {
    std::this_thread::sleep_until(std::min(next, end));
    // Offered is read before accepted: deliveries made between the two reads can make the backlog
    // look smaller, not larger.
    const std::int64_t offered = SimCount(sim);
    const std::int64_t accepted = Counts(receiver).accepted;
    if (offered < 0 || accepted < 0) {
      std::fprintf(stderr, "flaky-webhook: a peer stopped answering\n");
      return false;
    }
    f->max_backlog = std::max(f->max_backlog, offered - accepted);
    // The last sample supplies all three figures, so offered minus delivered equals the final
    // backlog exactly.
    if (SteadyClock::now() >= end) {
      f->offered = offered;
      f->delivered = accepted;
      f->end_backlog = offered - accepted;
      break;
    }
  }
  // Measured rather than copied from the flag, as the last sample takes time too. The loop ends
  // only after o.seconds, at least 1, so Print() can divide by this.
  f->seconds =
      std::chrono::duration<double>(SteadyClock::now() - start).count();
  // Stopped before the lists are read, so that the comparison isn't made while tavesk is still
  // delivering.
  tavesk.Signal(SIGTERM);
  f->exit_status = tavesk.Wait(seconds(30));

  std::vector<std::string> want;
  std::vector<std::string> got;
  // Read again after the stop, as deliveries made since the last sample belong in these counts,
  // though not in f->delivered.
  const ReceiverCounts c = Counts(receiver);
  if (!SimEventIDs(sim, kToken, kCamera, &want) ||
      !Delivered(receiver, &got) || c.accepted < 0) {
    std::fprintf(stderr, "flaky-webhook: cannot read the events back\n");
    return false;
  }
  // Events after the newest delivered one are the backlog, still in the
  // recorder; only older ones that never arrived are lost.
  const DeliveryCheck d = CheckDeliveries(want, got);
  // Adds the receiver's own count to the one found by position in the recorder's list. One event
  // may be in both, which doesn't matter to Run(), as it only asks whether the sum is zero.
  f->out_of_order = c.out_of_order + d.out_of_order;
  f->unknown = d.unknown;
  f->lost = d.lost;
  f->duplicates = c.duplicates;
  return true;
}

void Print(const Options& o, const Figures& f) {
  const double offered = static_cast<double>(f.offered) / f.seconds;
  const double delivered = static_cast<double>(f.delivered) / f.seconds;
  // A backlog is also shown as seconds of offered events: 50 events at 200 a second are 0.2 s.
  // main() has made sure that the rate is above zero.
  std::printf(
      "RETRY_ATTEMPTS=%lld: %.0f s, offered %lld (%.1f/s), delivered %lld "
      "(%.1f/s, %.1f %%); lost %lld, out of order %lld, duplicates %lld, "
      "unknown %lld; backlog max %lld (%.1f s), at the end %lld (%.1f s); "
      "exit status %d\n",
      static_cast<long long>(f.attempts), f.seconds,
      static_cast<long long>(f.offered), offered,
      static_cast<long long>(f.delivered), delivered,
      f.offered > 0 ? 100.0 * static_cast<double>(f.delivered) /
                          static_cast<double>(f.offered)
                    : 0.0,
      static_cast<long long>(f.lost), static_cast<long long>(f.out_of_order),
      static_cast<long long>(f.duplicates), static_cast<long long>(f.unknown),
      static_cast<long long>(f.max_backlog),
      static_cast<double>(f.max_backlog) / o.rate,
      static_cast<long long>(f.end_backlog),
      static_cast<double>(f.end_backlog) / o.rate, f.exit_status);
  // Output to a pipe or file is buffered, so without this a finished run's line could stay unseen
  // while the next one goes on.
  std::fflush(stdout);
}

// Makes the runs one after another. A run that can't be made ends everything with 2 and no
// verdict; a run with bad figures only turns the result to 1, and the remaining ones still take
// place.
int Run(const Options& o, const std::vector<std::int64_t>& attempts) {
  WorkDir work;
  if (Error err = work.Open(o.dir, "tavesk-flaky-")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  const fs::path& dir = work.path();
  std::error_code ec;
  // create_directories() also returns false for a directory that already exists, so only ec tells
  // a real failure apart.
  if (!work.temporary() && !fs::create_directories(dir, ec) && ec) {
    std::fprintf(stderr, "flaky-webhook: %s: %s\n", dir.c_str(),
                 ec.message().c_str());
    return 2;
  }

  std::printf("%.0f events/s offered for %lld s, %.0f %% of events queries "
              "and of deliveries failed, POLL_SECONDS=%lld, seed %lld\n",
              o.rate, static_cast<long long>(o.seconds), 100 * o.fail_rate,
              static_cast<long long>(o.poll_seconds),
              static_cast<long long>(o.seed));
  bool ok = true;
  for (std::int64_t n : attempts) {
    Figures f;
    if (!RunOnce(o, n, dir, &f)) return 2;
    Print(o, f);
    // Unknown events and a nonzero exit status fail the run as well; duplicates and backlog are
    // only printed.
    ok = ok && f.lost == 0 && f.out_of_order == 0 && f.unknown == 0 &&
         f.exit_status == 0;
  }
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  if (!ok && work.temporary()) {
    std::printf("tavesk logs: %s\n", dir.c_str());
    work.Keep();  // the evidence
  }
  return ok ? 0 : 1;
}

// "0,3" -> {0, 3}; false on anything but integers from 0 to 10.
bool ParseAttempts(const std::string& text, std::vector<std::int64_t>* out) {
  std::stringstream in(text);
  // An empty item, as in "0,,3", is refused below, but getline() yields none after a trailing
  // comma, so "0,3," passes. Empty text gives no items and fails at the final return.
  for (std::string item; std::getline(in, item, ',');) {
    // The digit and length tests come first so that stoll() can neither throw nor see a sign. "12"
    // fails on its value, "007" on its length.
    if (item.empty() ||
        item.find_first_not_of("0123456789") != std::string::npos ||
        item.size() > 2 || std::stoll(item) > 10) {
      // Items before the bad one stay in out, so the caller must drop it on false.
      return false;
    }
    out->push_back(std::stoll(item));
  }
  return !out->empty();
}

}  // namespace
}  // namespace tools::faults

int main(int argc, char** argv) {
  using namespace tools;
  faults::Options o;
  FlagSet flags(
      "usage: tavesk-flaky-webhook [flags]\n\n"
      "Runs tavesk against a tavesk-sim that answers a share of events\n"
      "queries 503 and a tavesk-receiver that answers the same share of\n"
      "deliveries 500, with events offered live, once per RETRY_ATTEMPTS\n"
      "value. Prints delivered events per second, lost, out-of-order and\n"
      "duplicate deliveries and the backlog for each. Exits 1 on a lost or\n"
      "reordered event.");
  flags.String("attempts", &o.attempts,
               "RETRY_ATTEMPTS values, comma-separated, one run each");
  flags.Int("seconds", &o.seconds, "length of each run");
  flags.Double("rate", &o.rate, "events offered per second");
  flags.Double("fail-rate", &o.fail_rate,
               "share of events queries and of deliveries failed, 0 to 1");
  flags.Int("poll-seconds", &o.poll_seconds, "tavesk's POLL_SECONDS");
  flags.Int("seed", &o.seed, "seed of the failure injection");
  flags.String("tavesk", &o.tavesk, "the tavesk binary");
  flags.String("sim", &o.sim, "the tavesk-sim binary");
  flags.String("receiver", &o.receiver, "the tavesk-receiver binary");
  flags.String("dir", &o.dir,
               "work directory to keep; empty for a temporary one");
  if (platform::Error err = flags.Parse(argc, argv)) {
    std::fprintf(stderr, "tavesk-flaky-webhook: %s (see --help)\n",
                 err.message().c_str());
    return 2;
  }
  // Comes before the value checks, so --help works even next to a bad value.
  if (flags.help_requested()) {
    std::fputs(flags.Usage().c_str(), stdout);
    return 0;
  }
  std::vector<std::int64_t> attempts;
  // The negated comparisons also refuse NaN, for which rate <= 0 would be false and let it
  // through.
  if (!faults::ParseAttempts(o.attempts, &attempts) || o.seconds < 1 ||
      !(o.rate > 0) || !(o.fail_rate >= 0 && o.fail_rate <= 1) ||
      o.poll_seconds < 1 || o.seed < 1) {
    std::fprintf(stderr, "tavesk-flaky-webhook: bad flag values\n");
    return 2;
  }
  return faults::Run(o, attempts);
}
