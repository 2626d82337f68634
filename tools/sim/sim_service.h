#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/chance.h"
#include "common/stopper.h"
#include "platform/error.h"
#include "sim/event_store.h"
#include "sim/sim_options.h"

namespace tools::sim {

// The camera named by an events request target such as
// "/api/plugin/events/cam%20%2F2?from=0": its last path segment, decoded.
platform::Error CameraFromTarget(std::string_view target, std::string* camera);

// The events query in `params` (already decoded). Absent from and to are
// open bounds, an absent limit is kDefaultLimit and a larger one than
// kMaxLimit is capped; a limit below 1 or a non-integer bound is an error.
platform::Error QueryFromParams(const httplib::Params& params, EventsQuery* q);

// A heartbeat body: one JSON object with exactly the members "ready"
// (boolean) and "health" (string).
platform::Error ParseHeartbeat(std::string_view body, bool* ready,
                               std::string* health);

// The simulated recorder's HTTP endpoints. Safe for concurrent requests.
class SimService final {
 public:
  // `store` and `stopper` must outlive this object; the stopper cuts
  // injected delays short at shutdown.
  SimService(const SimOptions& options, EventStore* store, Stopper* stopper);
  SimService(const SimService&) = delete;
  SimService& operator=(const SimService&) = delete;

  // Routes the plugin API and the debug endpoints of `server` here.
  void Install(httplib::Server* server);

 private:
  struct Heartbeat {
    bool ready = false;
    std::string health;
    std::string body;
    std::int64_t when_ms = 0;
  };

  bool Authorized(const httplib::Request& req, httplib::Response& res);
  bool Delay(httplib::Response& res);
  void Events(const httplib::Request& req, httplib::Response& res);
  void PostHeartbeat(const httplib::Request& req, httplib::Response& res);
  void LastHeartbeat(httplib::Response& res) const;
  void Stats(httplib::Response& res) const;
  void BadRequest(httplib::Response& res, const platform::Error& err);

  const std::string token_;
  const std::int64_t slow_ms_;
  const bool verbose_;
  EventStore* const store_;
  Stopper* const stopper_;
  Chance failures_;
  std::atomic<std::int64_t> queries_{0};
  std::atomic<std::int64_t> injected_failures_{0};
  std::atomic<std::int64_t> unauthorized_{0};
  std::atomic<std::int64_t> bad_requests_{0};

  mutable std::mutex mu_;
  Heartbeat last_;               // guarded by mu_
  std::int64_t heartbeats_ = 0;  // guarded by mu_
};

}  // namespace tools::sim
