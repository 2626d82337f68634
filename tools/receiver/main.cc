// tavesk-receiver: a webhook endpoint that checks and shows deliveries.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/serve.h"
#include "common/stopper.h"
#include "receiver/ledger.h"
#include "receiver/receiver_options.h"
#include "receiver/receiver_service.h"

// Runs the receiver until a stop signal comes or the time limit passes, then prints a summary. The
// ledger and stopper are declared before the service that gets pointers to them, so they outlive
// it. The stopper is stopped before the server, and the counts are read only after the server's
// Stop has returned. The exit status is 2 for bad options, 1 when the server cannot start and 0
// otherwise, help included.
int main(int argc, char** argv) {
  using namespace tools;
  using namespace tools::receiver;
  BlockStopSignals();

  ReceiverOptions options;
  bool help = false;
  std::string usage;
  if (platform::Error err = ParseReceiverOptions(
          argc, argv, std::getenv("WEBHOOK_SECRET"), &options, &help, &usage)) {
    std::fprintf(stderr, "tavesk-receiver: %s (see --help)\n",
                 err.message().c_str());
    return 2;
  }
  if (help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }

  Ledger ledger(options.secrets);
  Stopper stopper;
  ReceiverService service(options, &ledger, &stopper);
  httplib::Server server;
  service.Install(&server);
  ServerThread serving;
  if (platform::Error err = serving.Start(&server, options.listen)) {
    std::fprintf(stderr, "tavesk-receiver: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("tavesk-receiver listening on %s%s\n", serving.url().c_str(),
              options.path.c_str());
  // Standard output is usually buffered when it goes to a pipe or file, so a program waiting for
  // the URL would not see it yet.
  std::fflush(stdout);

  WaitForStopSignal(std::chrono::seconds(options.seconds));
  stopper.Stop();
  serving.Stop();
  std::printf("tavesk-receiver summary: %s\n",
              FormatCounts(ledger.counts()).c_str());
  if (options.per_camera) {
    for (const auto& [camera, counts] : ledger.cameras()) {
      std::printf("tavesk-receiver %s\n", FormatCamera(camera, counts).c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}
