/*
 * Answers webhook deliveries over HTTP and reports what the ledger has counted. Deliver takes a
 * request through fixed stages: path, delay, refusals asked for, and then the ledger, whose
 * verdict decides the status, the log line and the reply text. A request stopped at an earlier
 * stage never reaches the ledger, so the ledger's counts leave it out. The debug endpoints read
 * that same ledger, and POST /debug/mend sets the flag that ends refusals. Handlers may run at the
 * same time, so the flag and the counters they change here are atomics.
 */
#include "receiver/receiver_service.h"

#include <chrono>
#include <cstdio>
#include <optional>

#include "common/reply.h"
#include "common/show.h"
#include "platform/json_writer.h"

namespace tools::receiver {

namespace json = platform::json;

namespace {

// Keeps an absent header apart from one sent empty, which get_header_value alone would both give
// as "". With a secret set, CheckSignature calls the first kMissing and the second kBad.
std::optional<std::string> Header(const httplib::Request& req,
                                  const char* name) {
  // httplib matches header names without regard to case, as HTTP asks.
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

}  // namespace

ReceiverService::ReceiverService(const ReceiverOptions& options, Ledger* ledger,
                                 Stopper* stopper)
    : path_(options.path),
      delay_ms_(options.delay_ms),
      quiet_(options.quiet),
      ledger_(ledger),
      stopper_(stopper),
      failures_(options.fail_rate, options.seed),
      refuse_id_(options.refuse_id),
      refuse_containing_(options.refuse_containing),
      unauthorized_left_(options.unauthorized_first),
      refusing_(!options.refuse_id.empty() ||
                !options.refuse_containing.empty() ||
                options.unauthorized_first > 0) {}

// The ID rules come before the 401 count, so a delivery refused by its ID does not use up one of
// the 401s.
int ReceiverService::Refusal(const httplib::Request& req) {
  if (mended_) return 0;
  // A missing header reads as "", which matches neither rule, since each is tried only when its
  // setting is not empty.
  const std::string id = req.get_header_value("X-Omrik-Delivery-ID");
  if (!refuse_id_.empty() && id == refuse_id_) return 400;
  if (!refuse_containing_.empty() &&
      id.find(refuse_containing_) != std::string::npos) {
    return 400;
  }
  // fetch_sub returns the value before the subtraction: starting from 2, calls see 2, 1, 0 and the
  // third passes. Being one atomic step, it cannot hand the same 401 to two requests. Later calls
  // take the count below zero, which still means none left.
  if (unauthorized_left_.fetch_sub(1) > 0) return 401;
  return 0;
}

// The handlers capture this, so the service must outlive the server's run.
void ReceiverService::Install(httplib::Server* server) {
  using httplib::Request;
  using httplib::Response;
  // Taken with a content reader, which httplib calls before it reads a
  // body: a POST with none at all (no Content-Length) mends too.
  server->Post("/debug/mend", [this](const Request&, Response& res,
                                     const httplib::ContentReader&) {
    mended_ = true;
    res.status = 204;
  });
  // The path is compared as text: httplib patterns are regular expressions.
  server->Post(
      ".*", [this](const Request& req, Response& res) { Deliver(req, res); });
  server->Get("/debug/stats",
              [this](const Request&, Response& res) { Stats(res); });
  server->Get("/debug/deliveries",
              [this](const Request&, Response& res) { Deliveries(res); });
  server->Get("/debug/arrivals", [this](const Request&, Response& res) {
    json::Writer w;
    w.BeginArray();
    for (const std::string& id : ledger_->arrivals()) w.String(id);
    w.EndArray();
    ReplyJSON(res, w);
  });
}

void ReceiverService::Deliver(const httplib::Request& req,
                              httplib::Response& res) {
  // Checked before the delay, so a wrong path is answered at once.
  if (req.path != path_) {
    res.status = 404;
    res.set_content("deliveries go to " + path_ + "\n", "text/plain");
    return;
  }
  // SleepFor returns false when shutdown cuts the wait short; the delivery is then answered 503
  // and not recorded.
  if (delay_ms_ > 0 &&
      !stopper_->SleepFor(std::chrono::milliseconds(delay_ms_))) {
    res.status = 503;
    res.set_content("shutting down\n", "text/plain");
    return;
  }
  if (const int status = Refusal(req); status != 0) {
    ++refused_;
    res.status = status;
    res.set_content("refused as asked\n", "text/plain");
    return;
  }
  Delivery d;
  d.body = req.body;
  d.content_type = Header(req, "Content-Type");
  d.plugin = Header(req, "X-Omrik-Plugin");
  d.delivery_id = Header(req, "X-Omrik-Delivery-ID");
  d.signature = Header(req, "X-Omrik-Signature");
  d.standard.id = Header(req, "webhook-id");
  // httplib percent-decodes header values before we see them. The sender
  // writes every "%" of webhook-id as "%25", so escaping the decoded value
  // again gives back the bytes that were sent and signed.
  if (d.standard.id) d.standard.id = StandardID(*d.standard.id);
  d.standard.timestamp = Header(req, "webhook-timestamp");
  d.standard.signature = Header(req, "webhook-signature");
  // Unix seconds, the unit of webhook-timestamp and of the now_s that CheckStandardSignature
  // takes.
  d.arrived_s = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // A draw is made only for deliveries that get this far, so misdirected or refused ones do not
  // use any up.
  const Verdict v = ledger_->Record(d, failures_.Draw());
  if (!quiet_) {
    const std::string line = FormatVerdict(v, NowMS()) + "\n";
    // The newline is already part of the string, so each line goes out in a single call and lines
    // of concurrent requests do not mix. The flush matters when stdout is a pipe, which would
    // otherwise hold lines back in a full buffer.
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
  res.status = v.status;
  // An injected failure takes precedence over any problem text. With neither, the body stays
  // empty, as a 204 requires.
  if (v.injected) {
    res.set_content("injected failure\n", "text/plain");
  } else if (!v.problem.empty()) {
    res.set_content(v.problem + "\n", "text/plain; charset=utf-8");
  }
}

void ReceiverService::Stats(httplib::Response& res) const {
  const Counts c = ledger_->counts();
  json::Writer w;
  w.BeginObject();
  w.Key("received");
  w.Int(c.received);
  w.Key("accepted");
  w.Int(c.accepted);
  w.Key("duplicates");
  w.Int(c.duplicates);
  w.Key("bad_signatures");
  w.Int(c.bad_signatures);
  w.Key("bad_requests");
  w.Int(c.bad_requests);
  w.Key("out_of_order");
  w.Int(c.out_of_order);
  w.Key("injected_failures");
  w.Int(c.injected_failures);
  w.Key("bad_standard_signatures");
  w.Int(c.bad_standard_signatures);
  // refusing_ is fixed at construction, so the key stays after a mend, and a receiver without
  // refusals never shows it.
  if (refusing_) {
    w.Key("refused");
    w.Int(refused_);
  }
  w.EndObject();
  ReplyJSON(res, w);
}

void ReceiverService::Deliveries(httplib::Response& res) const {
  json::Writer w;
  w.BeginArray();
  for (const std::string& id : ledger_->deliveries()) w.String(id);
  w.EndArray();
  ReplyJSON(res, w);
}

}  // namespace tools::receiver
