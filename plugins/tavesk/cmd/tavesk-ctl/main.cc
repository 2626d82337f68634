// tavesk-ctl: shows one camera's position and parked events, and asks the
// camera's own process to rewind, skip, redeliver or drop.
//
// Run as root on a directory that another user owns (the packaged unit's
// dynamic user), it enters the directory and then becomes that user, so
// that every file it writes belongs to the camera's process.

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "state_dir.h"
#include "times.h"
#include "usage.h"

namespace {

using namespace tavesk;

void complain(const std::string& text) {
  const std::string line = "tavesk-ctl: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The command line as given; false, after saying why, when it is not one.
bool parseArgs(int argc, char** argv, CtlCommand* c, bool* help) {
  std::vector<std::string> words;
  bool envGiven = false;
  std::string to;
  bool hasTo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        complain(std::string(arg) + " needs a value");
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (arg == "--help") {
      *help = true;
      return true;
    } else if (arg == "--state-dir") {
      if (!value(&c->stateDir)) return false;
    } else if (arg == "--to") {
      if (!value(&to)) return false;
      hasTo = true;
    } else if (arg == "--env") {
      // 1.2.0's scripts give the env file; the camera now acts with its
      // own settings.
      std::string ignored;
      if (!value(&ignored)) return false;
      envGiven = true;
    } else if (arg == "--no-wait") {
      c->noWait = true;
    } else if (arg == "--skip-forward") {
      c->skipForward = true;
    } else if (arg == "--json") {
      c->json = true;
    } else if (arg == "--all") {
      c->all = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      complain("unknown option " + std::string(arg) + " (see --help)");
      return false;
    } else {
      words.emplace_back(arg);
    }
  }
  if (c->stateDir.empty()) {
    complain("--state-dir DIR is required (see --help)");
    return false;
  }
  if (words.empty()) {
    complain("a command is required (see --help)");
    return false;
  }
  c->name = words[0];
  const std::string& n = c->name;
  const bool known = n == "show" || n == "rewind" || n == "parked" ||
                     n == "redeliver" || n == "drop" || n == "skip" ||
                     n == "claim";
  if (!known) {
    complain("unknown command " + n + " (see --help)");
    return false;
  }
  // Each option belongs to its command.
  const bool misplaced =
      (hasTo && n != "rewind") || (c->skipForward && n != "rewind") ||
      (c->json && n != "parked") || (c->all && n != "drop") ||
      (envGiven && n != "redeliver" && n != "skip") ||
      (c->noWait && (n == "show" || n == "parked"));
  const std::size_t wantWords = n == "drop" && !c->all ? 2 : 1;
  if (misplaced || words.size() != wantWords) {
    complain("wrong arguments for " + n + " (see --help)");
    return false;
  }
  if (n == "drop" && !c->all) c->id = words[1];
  if (envGiven) {
    complain("--env is no longer needed and is ignored: the camera carries "
             "out the request with its own settings");
  }
  if (n == "rewind") {
    if (!hasTo) {
      complain("rewind needs --to TIME (see --help)");
      return false;
    }
    std::optional<std::int64_t> ms = parseTimeArg(to);
    if (!ms) {
      complain("--to " + to +
               ": not a time (RFC 3339 such as 2026-03-01T14:00:00Z, or Unix "
               "seconds; a leap second :60 is refused, as Unix time has none: "
               "give :59.999 or the next minute)");
      return false;
    }
    c->toMS = *ms;
  }
  return true;
}

// A request ID: 64 random bits in hexadecimal.
std::string newRequestID() {
  std::random_device random;
  char id[17];
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  return id;
}

}  // namespace

int main(int argc, char** argv) {
  CtlCommand c;
  bool help = false;
  if (!parseArgs(argc, argv, &c, &help)) return kExitUsage;
  if (help) {
    std::fwrite(kCtlUsage.data(), 1, kCtlUsage.size(), stdout);
    return 0;
  }
  if (platform::Error err = EnterStateDir(c.stateDir)) {
    complain(err.message());
    return kExitFailed;
  }
  const CtlWorld world{.fs = platform::FileSystem::Default(),
                       .clock = platform::Clock::Default(),
                       .newRequestID = newRequestID,
                       .outcomeWait = kOutcomeWait};
  return runCommand(c, world, stdout, stderr);
}
