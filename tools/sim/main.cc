// tavesk-sim: a local stand-in for the recorder's plugin API.

#include <httplib.h>

#include <chrono>
#include <cstdio>

#include "common/serve.h"
#include "common/show.h"
#include "common/stopper.h"
#include "sim/event_store.h"
#include "sim/generator.h"
#include "sim/sim_options.h"
#include "sim/sim_service.h"

int main(int argc, char** argv) {
  using namespace tools;
  using namespace tools::sim;
  // Comes before the server and generator threads start, since on POSIX a new thread inherits the
  // signal mask of its creator.
  BlockStopSignals();

  SimOptions options;
  bool help = false;
  std::string usage;
  if (platform::Error err =
          ParseSimOptions(argc, argv, &options, &help, &usage)) {
    std::fprintf(stderr, "tavesk-sim: %s (see --help)\n",
                 err.message().c_str());
    return 2;
  }
  if (help) {
    std::fputs(usage.c_str(), stdout);
    return 0;
  }

  EventStore store(options.shape, NowMS());
  // Declared before the service, like the store, so both are destroyed after it.
  Stopper stopper;
  SimService service(options, &store, &stopper);
  httplib::Server server;
  service.Install(&server);
  ServerThread serving;
  if (platform::Error err = serving.Start(&server, options.listen)) {
    std::fprintf(stderr, "tavesk-sim: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("tavesk-sim listening on %s\n", serving.url().c_str());
  // Stdout to a pipe is usually block-buffered; without the flush a waiting script would not see
  // the URL.
  std::fflush(stdout);

  Generator generator(&store, options.rate, options.shape.burst);
  WaitForStopSignal(std::chrono::seconds(options.seconds));
  generator.Stop();
  // Wakes handlers sleeping in SimService::Delay before the server stops, so they don't wait out
  // slow_ms.
  stopper.Stop();
  serving.Stop();
  return 0;
}
