/*
 * Judges webhook deliveries and keeps the tally of what arrived. Record checks the signatures,
 * then the headers and body through Problem, and only then takes mu_ to count the delivery and
 * compare it with earlier ones. The accessors return copies made under the same lock, so callers
 * can read them while deliveries go on. The Format functions turn verdicts and counts into single
 * lines of text.
 */
#include "receiver/ledger.h"

#include <string_view>

#include "common/media_type.h"
#include "common/show.h"
#include "receiver/payload.h"

namespace tools::receiver {

namespace {

const char* StandardProblem(StandardSignature s) {
  switch (s) {
    case StandardSignature::kIncomplete:
      return "webhook-id, webhook-timestamp and webhook-signature come "
             "together";
    case StandardSignature::kStale:
      return "webhook-timestamp is more than 5 minutes from now";
    // Asked only after IsStandardFailure has said yes, so what is left here is kBad.
    default:
      return "webhook-signature does not match";
  }
}

bool IsStandardFailure(StandardSignature s) {
  // Other verdicts, kAbsent among them, let the request go on: a sender may leave the standard
  // headers out.
  return s == StandardSignature::kIncomplete ||
         s == StandardSignature::kStale || s == StandardSignature::kBad;
}

// The best verdict any of the secrets gives: kOk when one of them signed
// the request.
Signature CheckAnySignature(const std::vector<std::string>& secrets,
                            const Delivery& d) {
  // This verdict stands only when no secrets are configured. Otherwise the loop ends at the first
  // match, or keeps the verdict of the last secret tried.
  Signature verdict = CheckSignature("", d.body, d.signature);
  for (const std::string& secret : secrets) {
    verdict = CheckSignature(secret, d.body, d.signature);
    if (verdict == Signature::kOk) break;
  }
  return verdict;
}

StandardSignature CheckAnyStandardSignature(
    const std::vector<std::string>& secrets, const Delivery& d) {
  // Follows the same rule as CheckAnySignature, so two secrets can be valid side by side.
  StandardSignature verdict =
      CheckStandardSignature("", d.body, d.standard, d.arrived_s);
  for (const std::string& secret : secrets) {
    verdict = CheckStandardSignature(secret, d.body, d.standard, d.arrived_s);
    if (verdict == StandardSignature::kOk) break;
  }
  return verdict;
}

}  // namespace

// Returns the text of the first check that fails, or an empty string when the delivery is good.
// The outputs are set as soon as the body parses, even if a later check fails, so they count only
// with an empty result.
std::string Ledger::Problem(const Delivery& d, std::int64_t* event_time,
                            std::string* camera) const {
  if (!d.content_type || !IsJSONMediaType(*d.content_type)) {
    return "Content-Type is not application/json";
  }
  if (!d.delivery_id || d.delivery_id->empty()) {
    return "no X-Omrik-Delivery-ID header";
  }
  if (!d.plugin || d.plugin->empty()) return "no X-Omrik-Plugin header";
  Payload p;
  if (platform::Error err = ParsePayload(d.body, &p)) return err.message();
  *event_time = p.time_ms;
  *camera = p.camera_id;
  // HTTP drops the spaces around a header value; the body keeps them.
  if (TrimHeaderSpace(p.delivery_id) != *d.delivery_id) {
    return "body delivery_id " + Printable(p.delivery_id) +
           " differs from the X-Omrik-Delivery-ID header " +
           Printable(*d.delivery_id);
  }
  if (TrimHeaderSpace(p.plugin_id) != *d.plugin) {
    return "body plugin_id " + Printable(p.plugin_id) +
           " differs from the X-Omrik-Plugin header " + Printable(*d.plugin);
  }
  // Camera cam-1 with event e7 must be sent as "cam-1:e7". The body's values are compared
  // untrimmed here.
  if (p.delivery_id != p.camera_id + ":" + p.event_id) {
    return "delivery_id is not camera_id:event.id";
  }
  // A missing webhook-id passes; one that is present must match.
  if (d.standard.id && *d.standard.id != StandardID(p.delivery_id)) {
    return "webhook-id " + Printable(*d.standard.id) +
           " is not the body delivery_id " + Printable(p.delivery_id) +
           " with bytes outside 0x21-0x7E and % escaped";
  }
  return std::string();
}

Verdict Ledger::Record(const Delivery& d, bool inject_failure) {
  Verdict v;
  v.delivery_id = d.delivery_id.value_or("");
  v.signature = CheckAnySignature(secrets_, d);
  v.standard = CheckAnyStandardSignature(secrets_, d);
  std::int64_t event_time = 0;
  std::string camera;
  bool bad_standard = false;
  // Signatures come before content, so a request with a bad one gets 401 without its body being
  // parsed.
  if (v.signature == Signature::kBad || v.signature == Signature::kMissing) {
    v.status = 401;
    v.problem = v.signature == Signature::kBad
                    ? "signature does not match the body"
                    : "no X-Omrik-Signature header";
  } else if (IsStandardFailure(v.standard)) {
    v.status = 401;
    v.problem = StandardProblem(v.standard);
    bad_standard = true;
  } else {
    v.problem = Problem(d, &event_time, &camera);
    v.status = v.problem.empty() ? 204 : 400;
    // Set only for a delivery with no problem, so a refused one carries no event time.
    if (v.problem.empty()) v.event_time_ms = event_time;
  }

  // The checks above use no shared tallies and run unlocked. From here deliveries go one at a
  // time, and "arrival order" means the order in which they got this lock.
  std::lock_guard<std::mutex> lock(mu_);
  ++counts_.received;
  if (v.status == 401) {
    ++(bad_standard ? counts_.bad_standard_signatures : counts_.bad_signatures);
    return v;
  }
  if (v.status == 400) {
    ++counts_.bad_requests;
    return v;
  }
  // Returns before the ID is remembered, so when the sender tries again after the 500, that
  // attempt counts as a first acceptance and not as a duplicate.
  if (inject_failure) {
    v.status = 500;
    v.injected = true;
    ++counts_.injected_failures;
    return v;
  }
  CameraCounts& per_camera = cameras_[camera];
  // Repeats are kept here but not in order_: A, B, A gives three arrivals and the order A, B.
  arrivals_.push_back(v.delivery_id);
  if (seen_.count(v.delivery_id) != 0) {
    // The status stays 204, so the sender sees success. Returning here also keeps a repeated old
    // event from counting as out of order.
    v.duplicate = true;
    ++counts_.duplicates;
    ++per_camera.duplicates;
    return v;
  }
  seen_.insert(v.delivery_id);
  order_.push_back(v.delivery_id);
  ++counts_.accepted;
  ++per_camera.delivered;
  // A camera's first event only sets its latest time. Times 100, 300, 200, 250 mark both 200 and
  // 250 as out of order, because the latest stays 300; an equal time is in order.
  auto [latest, first] = latest_.try_emplace(camera, event_time);
  if (!first && event_time < latest->second) {
    v.out_of_order = true;
    ++counts_.out_of_order;
    ++per_camera.out_of_order;
  } else {
    latest->second = event_time;
  }
  return v;
}

Counts Ledger::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

std::map<std::string, CameraCounts> Ledger::cameras() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cameras_;
}

std::vector<std::string> Ledger::deliveries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_;
}

std::vector<std::string> Ledger::arrivals() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrivals_;
}

std::string FormatVerdict(const Verdict& v, std::int64_t now_ms) {
  // The ID comes from the sender and may belong to a refused request, so it goes through Printable
  // first.
  std::string line = LocalClock(now_ms) + " " + std::to_string(v.status) + " " +
                     Printable(v.delivery_id);
  if (v.event_time_ms) {
    line += " event_time=" + UTCTime(*v.event_time_ms);
  }
  line += " sig=";
  line += SignatureName(v.signature);
  // Requests without the standard headers get no std field.
  if (v.standard != StandardSignature::kAbsent) {
    line += " std=";
    line += StandardSignatureName(v.standard);
  }
  if (v.duplicate) line += " DUPLICATE";
  if (v.out_of_order) line += " OUT-OF-ORDER";
  if (v.injected) line += " INJECTED-FAILURE";
  if (!v.problem.empty()) line += " REFUSED: " + v.problem;
  return line;
}

std::string FormatCounts(const Counts& c) {
  // In counts kept by Record, received is the sum of all the others except out_of_order, which is
  // a part of accepted.
  return "received=" + std::to_string(c.received) +
         " accepted=" + std::to_string(c.accepted) +
         " duplicates=" + std::to_string(c.duplicates) +
         " bad_signatures=" + std::to_string(c.bad_signatures) +
         " bad_requests=" + std::to_string(c.bad_requests) +
         " out_of_order=" + std::to_string(c.out_of_order) +
         " injected_failures=" + std::to_string(c.injected_failures) +
         " bad_standard_signatures=" +
         std::to_string(c.bad_standard_signatures);
}

std::string FormatCamera(const std::string& camera, const CameraCounts& c) {
  // Record adds to a camera only after the checks and any injected failure, so refused deliveries
  // do not show up here.
  return "camera " + Printable(camera) +
         ": delivered=" + std::to_string(c.delivered) +
         " duplicates=" + std::to_string(c.duplicates) +
         " out_of_order=" + std::to_string(c.out_of_order);
}

}  // namespace tools::receiver
