#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "receiver/signature.h"

namespace tools::receiver {

// One webhook request as it arrived.
struct Delivery {
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> plugin;       // X-Omrik-Plugin
  std::optional<std::string> delivery_id;  // X-Omrik-Delivery-ID
  std::optional<std::string> signature;    // X-Omrik-Signature
  StandardHeaders standard;                // webhook-id, -timestamp, -signature
  std::int64_t arrived_s = 0;  // arrival in Unix seconds, for webhook-timestamp
};

// What became of one request.
struct Verdict {
  int status = 0;  // 204, 400, 401 or 500
  Signature signature = Signature::kUnsigned;
  StandardSignature standard = StandardSignature::kAbsent;
  std::string delivery_id;  // from the header; empty when it had none
  std::optional<std::int64_t> event_time_ms;
  bool duplicate = false;     // accepted before; answered 204 again
  bool out_of_order = false;  // earlier than the camera's latest event
  bool injected = false;      // answered 500 by failure injection
  std::string problem;        // why it was refused with 400 or 401
};

struct Counts {
  std::int64_t received = 0;
  std::int64_t accepted = 0;
  std::int64_t duplicates = 0;
  std::int64_t bad_signatures = 0;
  std::int64_t bad_requests = 0;
  std::int64_t out_of_order = 0;
  std::int64_t injected_failures = 0;
  // Standard Webhooks headers that were incomplete, stale or did not match.
  std::int64_t bad_standard_signatures = 0;
};

// One camera's share of the accepted deliveries.
struct CameraCounts {
  std::int64_t delivered = 0;  // first acceptances
  std::int64_t duplicates = 0;
  std::int64_t out_of_order = 0;
};

// Judges webhook requests and remembers what was accepted: the delivery
// IDs, to report duplicates, and each camera's latest event time, to report
// events that arrive out of order. Safe for concurrent use.
class Ledger final {
 public:
  // A request signed with any of `secrets` passes, as while a secret is
  // rotated; with none, requests are accepted without checking signatures.
  explicit Ledger(std::vector<std::string> secrets)
      : secrets_(std::move(secrets)) {}
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Checks, in order: the signature (401), the Standard Webhooks headers
  // when present (401), the headers and the body (400);
  // then a request that passed is failed with 500 when `inject_failure`,
  // and otherwise accepted (204), as a duplicate when its delivery ID was
  // accepted before. Only first acceptances count for order.
  Verdict Record(const Delivery& d, bool inject_failure);

  Counts counts() const;
  // Per camera ID, for the deliveries that passed every check.
  std::map<std::string, CameraCounts> cameras() const;
  // Accepted delivery IDs in arrival order, duplicates left out.
  std::vector<std::string> deliveries() const;
  // Accepted delivery IDs in arrival order, duplicates included.
  std::vector<std::string> arrivals() const;

 private:
  // The 400 problem of `d`, or empty; fills *event_time and *camera.
  std::string Problem(const Delivery& d, std::int64_t* event_time,
                      std::string* camera) const;

  const std::vector<std::string> secrets_;
  mutable std::mutex mu_;
  Counts counts_;                               // guarded by mu_
  std::vector<std::string> order_;              // guarded by mu_
  std::vector<std::string> arrivals_;           // guarded by mu_
  std::set<std::string, std::less<>> seen_;     // guarded by mu_
  std::map<std::string, std::int64_t> latest_;  // guarded by mu_
  std::map<std::string, CameraCounts> cameras_;  // guarded by mu_
};

// One line for a person: arrival time, status, delivery ID, event time,
// signature state and markers such as DUPLICATE. No line feed.
std::string FormatVerdict(const Verdict& v, std::int64_t now_ms);

// "received=3 accepted=2 ...", the counts in a fixed order.
std::string FormatCounts(const Counts& c);

// "camera cam-01: delivered=3 duplicates=0 out_of_order=0".
std::string FormatCamera(const std::string& camera, const CameraCounts& c);

}  // namespace tools::receiver
