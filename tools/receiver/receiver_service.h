#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/chance.h"
#include "common/stopper.h"
#include "receiver/ledger.h"
#include "receiver/receiver_options.h"

namespace tools::receiver {

// The receiver's HTTP endpoints: deliveries on the configured path,
// GET /debug/stats and GET /debug/deliveries. Safe for concurrent requests.
class ReceiverService final {
 public:
  // `ledger` and `stopper` must outlive this object; the stopper cuts
  // injected delays short at shutdown.
  ReceiverService(const ReceiverOptions& options, Ledger* ledger,
                  Stopper* stopper);
  ReceiverService(const ReceiverService&) = delete;
  ReceiverService& operator=(const ReceiverService&) = delete;

  void Install(httplib::Server* server);

 private:
  void Deliver(const httplib::Request& req, httplib::Response& res);
  // The status of a refusal asked for on the command line, or 0.
  int Refusal(const httplib::Request& req);
  void Stats(httplib::Response& res) const;
  void Deliveries(httplib::Response& res) const;

  const std::string path_;
  const std::int64_t delay_ms_;
  const bool quiet_;
  Ledger* const ledger_;
  Stopper* const stopper_;
  Chance failures_;
  const std::string refuse_id_;
  const std::string refuse_containing_;
  std::atomic<std::int64_t> unauthorized_left_;
  std::atomic<bool> mended_{false};
  std::atomic<std::int64_t> refused_{0};
  const bool refusing_;  // any refusal asked for: stats count them
};

}  // namespace tools::receiver
