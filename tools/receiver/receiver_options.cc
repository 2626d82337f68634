/*
 * Turns the command line, and a fallback secret from the environment, into ReceiverOptions. The
 * flags are bound to local values that start with the defaults, then parsed, then checked one by
 * one, and the first failure is returned. *out is written only at the end, so an error or a
 * request for help leaves it as it was, while *usage is filled before parsing and so is set in
 * both cases.
 */
#include "receiver/receiver_options.h"

#include "common/flags.h"

namespace tools::receiver {

using platform::Error;

Error ParseReceiverOptions(int argc, const char* const* argv,
                           const char* env_secret, ReceiverOptions* out,
                           bool* help, std::string* usage) {
  ReceiverOptions o;
  // The address goes through text: the default is written as HOST:PORT, --listen may replace it,
  // and ParseHostPort reads back whichever is left.
  std::string listen = o.listen.host + ":" + std::to_string(o.listen.port);
  std::int64_t seed = 0;
  FlagSet flags(
      "usage: tavesk-receiver [flags]\n\n"
      "A webhook endpoint that checks each delivery (signature, headers,\n"
      "body, duplicates, order; the Standard Webhooks headers too when a\n"
      "request has them) and prints one line for it. Prints its URL\n"
      "on the first line and a summary when it stops. GET /debug/stats\n"
      "gives the counts, GET /debug/deliveries the accepted delivery IDs,\n"
      "GET /debug/arrivals the same with every duplicate in its place.");
  flags.String("listen", &listen, "HOST:PORT to listen on; port 0 picks one");
  flags.String("path", &o.path, "path that takes the deliveries");
  flags.Strings("secret", &o.secrets,
                "signing secret to verify; again for another one that is "
                "accepted too (a rotation); empty for no check (default "
                "$WEBHOOK_SECRET)");
  flags.Double("fail-rate", &o.fail_rate,
               "share of good deliveries answered 500, 0 to 1");
  flags.Int("delay-ms", &o.delay_ms, "delay before answering a delivery");
  flags.Int("seconds", &o.seconds, "stop after this many seconds; 0 for never");
  flags.Int("seed", &seed, "seed for failure injection; 0 for a random one");
  flags.String("refuse-id", &o.refuse_id,
               "answer 400 to every delivery with this delivery ID, until "
               "POST /debug/mend");
  flags.String("refuse-containing", &o.refuse_containing,
               "answer 400 to every delivery whose delivery ID holds this "
               "text, until POST /debug/mend");
  flags.Int("unauthorized-first", &o.unauthorized_first,
            "answer 401 to this many first deliveries, until POST /debug/mend");
  flags.Bool("quiet", &o.quiet, "print no line per delivery");
  flags.Bool("per-camera", &o.per_camera,
             "after the summary, a line per camera: delivered, duplicates, "
             "out of order");
  *usage = flags.Usage();
  if (Error err = flags.Parse(argc, argv)) return err;
  *help = flags.help_requested();
  // Help is answered before the checks below, so it works even beside a value they would refuse.
  if (*help) return Error();
  if (Error err = ParseHostPort(listen, &o.listen)) return err;
  if (o.path.empty() || o.path.front() != '/') {
    return Error::Msg("--path must begin with /");
  }
  // Tests for the prefix: /debug/x is refused, /debugger is not.
  if (o.path.rfind("/debug/", 0) == 0) {
    return Error::Msg("--path must not be under /debug/");
  }
  // An explicit --secret wins over the environment even when it is empty: the empty one is dropped
  // below, which leaves no secrets and so turns the signature check off.
  if (!flags.IsSet("secret") && env_secret != nullptr) {
    o.secrets = {env_secret};
  }
  std::erase(o.secrets, std::string());
  // The negated range also refuses NaN, for which both comparisons are false.
  if (!(o.fail_rate >= 0 && o.fail_rate <= 1)) {
    return Error::Msg("--fail-rate must be from 0 to 1");
  }
  if (o.delay_ms < 0) return Error::Msg("--delay-ms must be 0 or more");
  if (o.unauthorized_first < 0) {
    return Error::Msg("--unauthorized-first must be 0 or more");
  }
  if (o.seconds < 0) return Error::Msg("--seconds must be 0 or more");
  // A negative seed wraps modulo 2^64, so -1 becomes 18446744073709551615.
  o.seed = static_cast<std::uint64_t>(seed);
  *out = std::move(o);
  return Error();
}

}  // namespace tools::receiver
