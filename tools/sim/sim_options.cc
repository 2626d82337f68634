/*
 * Turns the command line into a SimOptions. Flags write into a local copy that starts with the
 * defaults, and range checks then run on the parsed values. The caller's struct is replaced only
 * when every check passes, while the usage text and the help flag are set earlier.
 */
#include "sim/sim_options.h"

#include "common/flags.h"

namespace tools::sim {

using platform::Error;

platform::Error ParseSimOptions(int argc, const char* const* argv,
                                SimOptions* out, bool* help,
                                std::string* usage) {
  SimOptions o;
  std::string listen = o.listen.host + ":" + std::to_string(o.listen.port);
  std::int64_t seed = 0;
  FlagSet flags(
      "usage: tavesk-sim [flags]\n\n"
      "A stand-in for the recorder's plugin API: serves\n"
      "GET /api/plugin/events/{camera} for any camera and\n"
      "POST /api/plugin/heartbeat, plus GET /debug/stats and\n"
      "GET /debug/last-heartbeat. A camera appears on its first query,\n"
      "holding its preloaded events. Prints its URL on the first line.");
  flags.String("listen", &listen, "HOST:PORT to listen on; port 0 picks one");
  flags.String("token", &o.token,
               "bearer token the plugin API requires; empty for none");
  flags.Double("rate", &o.rate, "events per second for each camera");
  flags.Int("preload", &o.shape.preload,
            "events each camera already has at start");
  flags.Int("preload-span-ms", &o.shape.preload_span_ms,
            "the preloaded events spread over this many ms before start");
  flags.Int("burst", &o.shape.burst,
            "consecutive events that share one millisecond");
  flags.Int("live", &o.shape.live_max,
            "live events each camera gets at most; -1 for no end");
  flags.Int("late-every", &o.shape.late_every,
            "one live event in this many is published late; 0 for none");
  flags.Int("late-ms", &o.shape.late_ms,
            "how late such an event is published, stamped with its own time");
  flags.Bool("fancy", &o.shape.fancy,
             "IDs and types with non-ASCII text and characters to escape");
  flags.Double("fail-rate", &o.fail_rate,
               "share of events queries answered 503, 0 to 1");
  flags.Int("slow-ms", &o.slow_ms, "delay before answering the plugin API");
  flags.Int("seconds", &o.seconds, "stop after this many seconds; 0 for never");
  flags.Int("seed", &seed, "seed for failure injection; 0 for a random one");
  flags.Bool("verbose", &o.verbose, "print one line per request");
  *usage = flags.Usage();
  // The usage text is already stored at this point, so the caller has it even when parsing fails.
  if (Error err = flags.Parse(argc, argv)) return err;
  *help = flags.help_requested();
  // Asking for help skips the checks below and leaves *out untouched, so the caller must look at
  // *help before it uses the options.
  if (*help) return Error();
  if (Error err = ParseHostPort(listen, &o.listen)) return err;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // Testing for rate < 0 or rate > kMaxRate would let it through. The fail rate is checked the
  // same way.
  if (!(o.rate >= 0 && o.rate <= kMaxRate)) {
    return Error::Msg("--rate must be from 0 to 100000");
  }
  if (o.shape.preload < 0) return Error::Msg("--preload must be 0 or more");
  if (o.shape.preload_span_ms < 0) {
    return Error::Msg("--preload-span-ms must be 0 or more");
  }
  if (o.shape.burst < 1) return Error::Msg("--burst must be 1 or more");
  if (o.shape.live_max < -1) return Error::Msg("--live must be -1 or more");
  if (o.shape.late_every < 0 || o.shape.late_ms < 0) {
    return Error::Msg("--late-every and --late-ms must be 0 or more");
  }
  if (!(o.fail_rate >= 0 && o.fail_rate <= 1)) {
    return Error::Msg("--fail-rate must be from 0 to 1");
  }
  if (o.slow_ms < 0) return Error::Msg("--slow-ms must be 0 or more");
  if (o.seconds < 0) return Error::Msg("--seconds must be 0 or more");
  // A negative seed wraps modulo 2^64, so -1 becomes the largest 64-bit value; only 0 stays 0,
  // which asks for a random seed.
  o.seed = static_cast<std::uint64_t>(seed);
  *out = std::move(o);
  return Error();
}

}  // namespace tools::sim
