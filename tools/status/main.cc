// tavesk-status: the state of every camera on a box, from the metrics files
// that its tavesk instances write.

#include <cstdio>
#include <string>

#include "common/flags.h"
#include "common/show.h"
#include "status/status_command.h"
#include "status/status_table.h"

// Parses and checks the flags, then leaves the work to RunStatus and passes on its exit status.
// Usage errors return 2 before the directory is touched.
int main(int argc, char** argv) {
  using namespace tools;
  using namespace tools::status;
  // Defaults, which stay in force unless Parse writes through the pointers registered below.
  std::string dir = "/var/lib/prometheus/node-exporter";
  double staleAfter = kDefaultStaleAfterSeconds;
  FlagSet flags(
      "usage: tavesk-status [flags]\n\n"
      "One line per camera from the metrics files of its tavesk instances,\n"
      "worst first, with its parked events and the event it is stuck on.\n"
      "A camera stopped cleanly with events parked is shown as STOPPED.\n"
      "Exit status:\n"
      "  0  every camera is ok: running, its file fresh, healthy, its\n"
      "     heartbeats taken, no event parked, not behind\n"
      "  1  any camera is not (events parked included), there is none, or\n"
      "     a file cannot be read or is a damaged tavesk file\n"
      "  2  a usage error, or the directory cannot be read\n"
      "Files in the directory that tavesk did not write are named on\n"
      "standard error and otherwise left out.");
  flags.String("dir", &dir, "the directory of the .prom files");
  flags.Double("stale-after", &staleAfter,
               "seconds after which a file not rewritten is stale");
  if (platform::Error err = flags.Parse(argc, argv)) {
    std::fprintf(stderr, "tavesk-status: %s (see --help)\n",
                 err.message().c_str());
    return 2;
  }
  // Tested before the range check, so --help still prints the usage when --stale-after has a bad
  // value.
  if (flags.help_requested()) {
    std::fputs(flags.Usage().c_str(), stdout);
    return 0;
  }
  // Written as a negation so that NaN, which compares false with everything, is refused along with
  // 0 and negative numbers.
  if (!(staleAfter > 0)) {
    std::fputs("tavesk-status: --stale-after must be positive (see --help)\n",
               stderr);
    return 2;
  }
  std::string out, errors;
  // Converted to double before dividing, so 1500 ms becomes 1.5 s and not 1.
  int status = RunStatus(dir, staleAfter, static_cast<double>(NowMS()) / 1000,
                         &out, &errors);
  // Problems go to standard error, which leaves only the table on standard output.
  std::fputs(errors.c_str(), stderr);
  std::fputs(out.c_str(), stdout);
  return status;
}
