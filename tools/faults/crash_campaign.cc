// tavesk-crash-campaign: the real tavesk against tavesk-sim and
// tavesk-receiver, killed with SIGKILL at seeded random moments and started
// again on the same state directory until every event has arrived. After
// each kill the cursor file, if there is one, must parse, be complete and
// name only events the receiver accepted. At the end every event must have
// arrived, in the recorder's order. Prints the figures; exits 1 on any
// violation, 2 when the campaign itself could not run.

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>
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

constexpr char kToken[] = "campaign-token";
constexpr char kSecret[] = "campaign-secret";
constexpr char kCamera[] = "cam/crash 1";

struct Options {
  std::int64_t crashes = 20;
  std::int64_t seed = 1;
  std::int64_t events = 0;  // 0: 800 per crash, at least 1000
  std::int64_t burst = 150;
  // A poll cycle of ten pages takes about half a second here: kills land at
  // start, while fetching, while delivering, while saving and while idle.
  std::int64_t max_delay_ms = 1000;
  std::int64_t sim_slow_ms = 2;
  std::int64_t receiver_delay_ms = 0;
  std::string tavesk = TAVESK_PATH;
  std::string sim = TAVESK_SIM_PATH;
  std::string receiver = TAVESK_RECEIVER_PATH;
  std::string dir;  // empty: a fresh temporary directory, removed at the end
  bool verbose = false;
  // The receiver refuses every tenth event for good and tavesk parks each
  // at its first refusal, so kills also land while events are parked.
  bool park = false;
};

// The events the receiver refuses in a parking campaign: the fancy IDs
// hold their number in quotes, so those whose number ends in 7.
constexpr char kRefused[] = "7\"";

// The delivery ID of each line of the parked list, in order, repeats
// included: a list is counted line by line, so an event parked twice shows.
// Lines cut short by a kill are skipped, as tavesk skips them.
std::vector<std::string> ParkedLines(const fs::path& path) {
  std::vector<std::string> ids;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    json::Value v;
    if (json::Parse(line, &v)) continue;
    const json::Value* id = Member(v, "delivery_id");
    if (id != nullptr) ids.push_back(id->text());
  }
  return ids;
}

std::set<std::string> ParkedIDs(const fs::path& path) {
  const std::vector<std::string> lines = ParkedLines(path);
  return std::set<std::string>(lines.begin(), lines.end());
}

// What the cursor file says about itself; `problem` is empty for a good
// file.
struct CursorCheck {
  bool present = false;
  std::string problem;
};

// The file must be one complete JSON object with a number "from_ms" and an
// array "seen_ids" of strings, each of them an event the receiver accepted
// (a cursor ahead of the receiver would lose events).
CursorCheck CheckCursor(const fs::path& path,
                        const std::set<std::string>& delivered) {
  CursorCheck c;
  std::error_code ec;
  if (!fs::exists(path, ec)) return c;
  c.present = true;
  const std::string text = ReadFile(path);
  json::Value v;
  if (Error err = json::Parse(text, &v)) {
    c.problem = "does not parse (" + err.message() + "): " + text;
    return c;
  }
  const json::Value* seen = Member(v, "seen_ids");
  if (v.type() != json::Value::Type::kObject || Int(v, "from_ms") < 0 ||
      seen == nullptr || seen->type() != json::Value::Type::kArray) {
    c.problem = "incomplete: " + text;
    return c;
  }
  for (const json::Value& id : seen->items()) {
    if (id.type() != json::Value::Type::kString) {
      c.problem = "seen_ids holds a non-string: " + text;
    } else if (delivered.count(std::string(kCamera) + ":" + id.text()) == 0) {
      c.problem = "names an event the receiver never accepted: " + id.text();
    }
    if (!c.problem.empty()) return c;
  }
  return c;
}

int Run(const Options& o) {
  std::mt19937_64 random(static_cast<std::uint64_t>(o.seed));
  const std::int64_t events =
      o.events > 0 ? o.events : std::max<std::int64_t>(1000, 800 * o.crashes);

  WorkDir work;
  if (Error err = work.Open(o.dir, "tavesk-campaign-")) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 2;
  }
  const fs::path& dir = work.path();

  ChildProcess sim_process;
  ChildProcess receiver_process;
  Listening sim_tool;
  Listening hook_tool;
  // The backlog spreads over ten minutes, in bursts that share one
  // millisecond and fill more than one page.
  Error err = StartListening(
      &sim_process,
      {o.sim, "--listen", "127.0.0.1:0", "--token", kToken, "--preload",
       std::to_string(events), "--preload-span-ms", "600000", "--burst",
       std::to_string(o.burst), "--slow-ms", std::to_string(o.sim_slow_ms),
       "--fancy"},
      {}, &sim_tool);
  if (!err) {
    std::vector<std::string> argv = {
        o.receiver, "--listen", "127.0.0.1:0", "--quiet", "--delay-ms",
        std::to_string(o.receiver_delay_ms)};
    if (o.park) {
      argv.push_back("--refuse-containing");
      argv.push_back(kRefused);
    }
    err = StartListening(&receiver_process, argv,
                         {std::string("WEBHOOK_SECRET=") + kSecret}, &hook_tool);
  }
  if (err) {
    std::fprintf(stderr, "crash-campaign: %s\n", err.message().c_str());
    return 2;
  }
  const std::string& sim = sim_tool.url;
  const std::string& hook = hook_tool.url;
  const std::string receiver = hook.substr(0, hook.rfind('/'));
  const fs::path state = dir / "state";
  const fs::path log = dir / "tavesk.log";
  TaveskProcess tavesk(
      o.tavesk, {"OMRIK_BASE_URL=" + sim,
                 std::string("OMRIK_API_TOKEN=") + kToken,
                 "WEBHOOK_URL=" + hook,
                 std::string("WEBHOOK_SECRET=") + kSecret,
                 std::string("CAMERA_ID=") + kCamera, "EVENT_TYPE=",
                 "OMRIK_PLUGIN_STATE_DIR=" + state.string(),
                 "LOCK_DIR=" + (dir / "locks").string(),
                 "POLL_SECONDS=1", "LOOKBACK_SECONDS=900",
                 std::string("PARK_AFTER_FAILURES=") + (o.park ? "1" : "0")});
  const fs::path parked = state / "parked.jsonl";

  std::int64_t torn = 0;
  std::int64_t saves = 0;  // kills after which the cursor had moved
  std::string last_cursor;
  std::vector<std::int64_t> run_duplicates;
  std::uniform_int_distribution<std::int64_t> delay(0, o.max_delay_ms);
  for (std::int64_t crash = 0; crash < o.crashes; ++crash) {
    const ReceiverCounts before = Counts(receiver);
    if (Error e = tavesk.Start(log)) {
      std::fprintf(stderr, "crash-campaign: %s\n", e.message().c_str());
      return 2;
    }
    const std::int64_t ms = delay(random);
    std::this_thread::sleep_for(milliseconds(ms));
    tavesk.Signal(SIGKILL);
    const int status = tavesk.Wait(seconds(10));
    const ReceiverCounts after = Counts(receiver);
    const std::string cursor_text = ReadFile(state / "cursor.json");
    const bool moved = cursor_text != last_cursor;
    last_cursor = cursor_text;
    saves += moved ? 1 : 0;
    // An unchanged cursor was checked after an earlier kill.
    std::vector<std::string> ids;
    if (status != 128 + SIGKILL || after.accepted < 0 ||
        (moved && !Delivered(receiver, &ids))) {
      std::fprintf(stderr,
                   "crash-campaign: crash %lld: status %d, receiver %s\n",
                   static_cast<long long>(crash), status,
                   after.accepted < 0 ? "silent" : "answering");
      return 2;
    }
    run_duplicates.push_back(after.duplicates - before.duplicates);
    if (o.verbose) {
      std::printf("crash %lld after %lld ms: accepted %lld, duplicates %lld%s\n",
                  static_cast<long long>(crash), static_cast<long long>(ms),
                  static_cast<long long>(after.accepted),
                  static_cast<long long>(after.duplicates - before.duplicates),
                  moved ? ", cursor moved" : "");
    }
    if (!moved) continue;
    // A parked event is passed by the cursor like a delivered one.
    std::set<std::string> passable(ids.begin(), ids.end());
    if (o.park) passable.merge(ParkedIDs(parked));
    const CursorCheck cursor = CheckCursor(state / "cursor.json", passable);
    if (!cursor.problem.empty()) {
      ++torn;
      std::printf("crash %lld after %lld ms: cursor.json %s\n",
                  static_cast<long long>(crash), static_cast<long long>(ms),
                  cursor.problem.c_str());
    }
  }

  // A last run without a kill delivers whatever is left. Its stop signal
  // waits for a heartbeat, so that it cannot land before the process has
  // set up its signal handling.
  const auto beats = [&] {
    json::Value v;
    return GetJSON(sim, "/debug/stats", kToken, &v) ? Int(v, "heartbeats") : -1;
  };
  const std::int64_t beats_before = beats();
  const ReceiverCounts before = Counts(receiver);
  if (Error e = tavesk.Start(log)) {
    std::fprintf(stderr, "crash-campaign: %s\n", e.message().c_str());
    return 2;
  }
  // In a parking campaign every tenth event is refused for good.
  const std::int64_t refused = o.park ? (events + 3) / 10 : 0;
  const bool complete = WaitFor(
      [&] {
        return Counts(receiver).accepted >= events - refused &&
               static_cast<std::int64_t>(ParkedIDs(parked).size()) >= refused &&
               beats() > beats_before;
      },
      seconds(300));
  tavesk.Signal(SIGTERM);
  const int last_status = tavesk.Wait(seconds(10));
  const ReceiverCounts c = Counts(receiver);
  run_duplicates.push_back(c.duplicates - before.duplicates);

  std::vector<std::string> want;
  std::vector<std::string> got;
  if (!SimEventIDs(sim, kToken, kCamera, &want) || !Delivered(receiver, &got)) {
    std::fprintf(stderr, "crash-campaign: cannot read the events back\n");
    return 2;
  }
  // Every event was offered before the first start: none may be missing.
  // In a parking campaign each refused one must be parked instead, and
  // none of the others may be.
  std::int64_t neither = 0;
  std::int64_t wrongly_parked = 0;
  std::int64_t parked_twice = 0;
  if (o.park) {
    const std::set<std::string> parked_ids = ParkedIDs(parked);
    parked_twice = static_cast<std::int64_t>(ParkedLines(parked).size() -
                                             parked_ids.size());
    std::vector<std::string> deliverable;
    for (const std::string& id : want) {
      const std::string& delivery = id;  // camera, ":" and the event's ID
      const bool refuse = id.find(kRefused) != std::string::npos;
      if (!refuse) {
        deliverable.push_back(id);
        wrongly_parked += parked_ids.count(delivery);
      } else if (parked_ids.count(delivery) == 0) {
        ++neither;
      }
    }
    want = std::move(deliverable);
  }
  const DeliveryCheck d = CheckDeliveries(want, got);
  const std::int64_t unknown = d.unknown;
  const std::int64_t order = c.out_of_order + d.out_of_order;
  const std::int64_t lost = d.lost + d.pending;

  // The duplicates a crash causes show in the run after it.
  std::int64_t dup_max = 0;
  std::int64_t dup_sum = 0;
  for (std::size_t i = 1; i < run_duplicates.size(); ++i) {
    dup_max = std::max(dup_max, run_duplicates[i]);
    dup_sum += run_duplicates[i];
  }
  const double dup_mean =
      o.crashes > 0 ? static_cast<double>(dup_sum) / static_cast<double>(o.crashes)
                    : 0.0;

  std::printf("crashes: %lld (seed %lld, kill after 0-%lld ms)\n",
              static_cast<long long>(o.crashes), static_cast<long long>(o.seed),
              static_cast<long long>(o.max_delay_ms));
  std::printf("events: %zu in bursts of %lld in one millisecond\n",
              want.size(), static_cast<long long>(o.burst));
  std::printf("delivered: %lld accepted, %lld received in all\n",
              static_cast<long long>(c.accepted),
              static_cast<long long>(c.received));
  std::printf("events lost: %lld\n", static_cast<long long>(lost));
  std::printf("unreadable cursor files: %lld (%lld kills found a new cursor, "
              "all checked)\n",
              static_cast<long long>(torn), static_cast<long long>(saves));
  std::printf("order violations: %lld\n", static_cast<long long>(order));
  std::printf("duplicates per crash: max %lld, mean %.2f (total %lld)\n",
              static_cast<long long>(dup_max), dup_mean,
              static_cast<long long>(c.duplicates));
  if (o.park) {
    std::printf("refused for good: %lld, neither delivered nor parked: %lld, "
                "parked though deliverable: %lld, parked lines repeating an "
                "ID: %lld\n",
                static_cast<long long>(refused), static_cast<long long>(neither),
                static_cast<long long>(wrongly_parked),
                static_cast<long long>(parked_twice));
  }
  std::printf("unknown deliveries: %lld, bad signatures: %lld, bad requests: "
              "%lld\n",
              static_cast<long long>(unknown),
              static_cast<long long>(c.bad_signatures),
              static_cast<long long>(c.bad_requests));
  std::printf("last run: %s, exit status %d\n",
              complete ? "delivered the rest" : "did NOT deliver the rest",
              last_status);

  const bool ok = complete && last_status == 0 && lost == 0 && torn == 0 &&
                  order == 0 && unknown == 0 && c.bad_signatures == 0 &&
                  c.bad_requests == 0 && neither == 0 && wrongly_parked == 0 &&
                  parked_twice == 0 &&
                  want.size() + static_cast<std::size_t>(refused) ==
                      static_cast<std::size_t>(events);
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  if (!ok) {
    std::printf("tavesk log: %s\n", log.c_str());
    work.Keep();  // the evidence
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tools::faults

int main(int argc, char** argv) {
  using namespace tools;
  faults::Options o;
  FlagSet flags(
      "usage: tavesk-crash-campaign [flags]\n\n"
      "Runs tavesk against tavesk-sim and tavesk-receiver, kills it with\n"
      "SIGKILL at seeded random moments and restarts it on the same state\n"
      "directory until every event has arrived. Exits 1 on a lost event, a\n"
      "torn or premature cursor file or an event out of order.");
  flags.Int("crashes", &o.crashes, "how many times tavesk is killed");
  flags.Int("seed", &o.seed, "seed of the kill moments");
  flags.Int("events", &o.events, "backlog size; 0 for 800 per crash (min 1000)");
  flags.Int("burst", &o.burst, "events that share one millisecond");
  flags.Int("max-delay-ms", &o.max_delay_ms,
            "a kill lands 0 to this many ms after the start");
  flags.Int("sim-slow-ms", &o.sim_slow_ms, "simulator delay per events query");
  flags.Int("receiver-delay-ms", &o.receiver_delay_ms,
            "receiver delay per delivery");
  flags.String("tavesk", &o.tavesk, "the tavesk binary");
  flags.String("sim", &o.sim, "the tavesk-sim binary");
  flags.String("receiver", &o.receiver, "the tavesk-receiver binary");
  flags.String("dir", &o.dir, "work directory to keep; empty for a temporary one");
  flags.Bool("verbose", &o.verbose, "one line per crash");
  flags.Bool("park", &o.park,
             "the receiver refuses every tenth event for good and tavesk "
             "parks it (PARK_AFTER_FAILURES=1): each must be parked, never "
             "lost");
  if (platform::Error err = flags.Parse(argc, argv)) {
    std::fprintf(stderr, "tavesk-crash-campaign: %s (see --help)\n",
                 err.message().c_str());
    return 2;
  }
  if (flags.help_requested()) {
    std::fputs(flags.Usage().c_str(), stdout);
    return 0;
  }
  if (o.crashes < 0 || o.max_delay_ms < 0 || o.burst < 1) {
    std::fprintf(stderr, "tavesk-crash-campaign: bad flag values\n");
    return 2;
  }
  return faults::Run(o);
}
