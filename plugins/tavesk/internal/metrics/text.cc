/*
 * Turns a snapshot of one camera's figures into the text format that Prometheus reads. Both entry
 * points build a Renderer for the camera, pass it by reference through helpers that append whole
 * families, and take the finished text at the end, so the order of the calls is the order of the
 * output. Times arrive as integers in milliseconds, microseconds or nanoseconds and become decimal
 * seconds by integer arithmetic, without rounding. The full text and the stopped one share the
 * helpers for build info and the parked count, so those families read alike in both.
 */
#include "metrics/text.h"

#include <algorithm>

#include "platform/text.h"

namespace metrics {

namespace {

// `s` as the inside of a quoted label value.
std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Goes rune by rune rather than byte by byte so that malformed UTF-8 can be told apart. The loop
  // ends only if DecodeRune reports a size of at least 1 for non-empty input.
  while (!s.empty()) {
    std::size_t size = 0;
    char32_t r = platform::DecodeRune(s, &size);
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '"') {
      out += "\\\"";
    } else if (r == '\n') {
      // A raw newline would end the sample's line in the middle of the label.
      out += "\\n";
    } else if (r == platform::kReplacementChar && size == 1) {
      // A real U+FFFD takes three bytes in UTF-8 and is copied below as it stands; size 1 marks a
      // byte that did not decode, which is replaced so that the output stays valid UTF-8.
      platform::AppendRune(&out, platform::kReplacementChar);
    } else {
      out.append(s.substr(0, size));
    }
    s.remove_prefix(size);
  }
  return out;
}

// `value` divided by 10^`scale`, in plain decimal without trailing zeros:
// (1500, 3) is "1.5", (5, 3) is "0.005", (-250, 3) is "-0.25".
std::string Decimal(std::int64_t value, int scale) {
  // `scale` must lie between 1 and 18: 10^19 does not fit in an int64, and the padding below needs
  // at least one digit of room. The callers here use 3, 6 and 9.
  std::int64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  bool negative = value < 0;
  // Negated as unsigned, because the lowest int64 has no positive counterpart and negating it as
  // signed would overflow.
  std::uint64_t v = negative ? 0 - static_cast<std::uint64_t>(value)
                             : static_cast<std::uint64_t>(value);
  std::string text = negative ? "-" : "";
  text += std::to_string(v / static_cast<std::uint64_t>(unit));
  std::string frac = std::to_string(v % static_cast<std::uint64_t>(unit));
  // Restores the leading zeros that to_string drops: for (5, 3) the remainder "5" becomes "005".
  // Without them 0.005 would read as 0.5.
  frac.insert(0, static_cast<std::size_t>(scale) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  // A whole number gets no point: (2000, 3) is "2".
  if (!frac.empty()) text += "." + frac;
  return text;
}

std::string Seconds(std::int64_t ms) { return Decimal(ms, 3); }

// Appends the samples of the families to one text, in order.
class Renderer {
 public:
  // The camera label is escaped once here and then opens the label set of each sample.
  explicit Renderer(std::string_view cameraID)
      : camera_("camera=\"" + EscapeLabelValue(cameraID) + "\"") {}

  // Must come once per name, before that name's samples. The help is written unescaped, so it may
  // hold no newline or backslash.
  void Family(std::string_view name, std::string_view type,
              std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels` are further labels, already escaped, each with a leading comma.
  void Sample(std::string_view name, std::string_view labels,
              std::string_view value) {
    // The camera label is always there, which is why further labels can start with a comma and an
    // empty `labels` still gives a well-formed set.
    out_.append(name).append("{").append(camera_).append(labels);
    out_.append("} ").append(value).append("\n");
  }
  void Counter(std::string_view name, std::string_view help,
               std::uint64_t v) {
    Family(name, "counter", help);
    Sample(name, "", std::to_string(v));
  }
  // Takes milliseconds and writes seconds, for durations as well as for points in time: 1500 is
  // written as 1.5.
  void TimeGauge(std::string_view name, std::string_view help,
                 std::int64_t ms) {
    Family(name, "gauge", help);
    Sample(name, "", Seconds(ms));
  }
  // `scale`: the histogram's unit is 10^-scale seconds.
  template <const auto& kBounds>
  void Histogram(std::string_view name, std::string_view help,
                 const metrics::Histogram<kBounds>& s, int scale) {
    Family(name, "histogram", help);
    std::string bucket = std::string(name) + "_bucket";
    // The counts are written as they come, so they must already be cumulative: each bucket
    // includes the ones below it, as the format requires.
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      std::string le = ",le=\"" + Decimal(kBounds[i], scale) + "\"";
      Sample(bucket, le, std::to_string(s.cumulative[i]));
    }
    // The format wants the +Inf bucket to equal the total count, so both are written from the same
    // field.
    Sample(bucket, ",le=\"+Inf\"", std::to_string(s.count));
    Sample(std::string(name) + "_sum", "", Decimal(s.sum, scale));
    Sample(std::string(name) + "_count", "", std::to_string(s.count));
  }

  // One sample a label of `key`.
  template <std::size_t N>
  void Labelled(std::string_view name, std::string_view key,
                const std::array<metrics::Labelled, N>& counts) {
    // Writes samples without a header, so the caller must call Family first. Labels go in
    // unescaped and must be free of quotes, backslashes and newlines, as "status" or "webhook"
    // are.
    for (const metrics::Labelled& c : counts) {
      std::string labels = ",";
      labels.append(key).append("=\"").append(c.label).append("\"");
      Sample(name, labels, std::to_string(c.count));
    }
  }

  // Moves the text out, so this must be the last call on a Renderer.
  std::string Take() { return std::move(out_); }

 private:
  const std::string camera_;
  std::string out_;
};

// The families that a stopped instance's file keeps too, with the same
// texts.
void BuildInfo(Renderer& r, std::string_view version) {
  r.Family("tavesk_build_info", "gauge",
           "Always 1; the version label names the tavesk release.");
  r.Sample("tavesk_build_info",
           ",version=\"" + EscapeLabelValue(version) + "\"", "1");
}
void EventsParked(Renderer& r, const Figures& m) {
  r.Family("tavesk_events_parked", "gauge",
           "Events in the parked list now, as this process knows it.");
  r.Sample("tavesk_events_parked", "", std::to_string(m.eventsParked));
}

// The counts of cycles, deliveries, saves and heartbeats.
void Counts(Renderer& r, const Figures& m) {
  r.Counter("tavesk_poll_cycles_total",
            "Poll cycles run: one events query and the deliveries it brings.",
            m.pollCycles);
  r.Counter("tavesk_poll_failures_total",
            "Poll cycles that ended in a failure (query, delivery or cursor "
            "save).",
            m.pollFailures);
  r.Counter("tavesk_events_delivered_total",
            "Events the webhook accepted with a 2xx answer, each once.",
            m.eventsDelivered);
  r.Counter("tavesk_events_redelivered_total",
            "Events the webhook accepted again, because the cursor that "
            "covered them could not be saved.",
            m.eventsRedelivered);
  r.Family("tavesk_delivery_failures_total", "counter",
           "Deliveries that failed for good, after any retries, by how the "
           "last attempt ended: status (an answer outside 2xx), transport "
           "(connect, TLS, time-out) or request (the event could not be "
           "sent); a stop during a delivery is none.");
  // Each reason gets its sample even at 0, so a series exists before its first failure.
  r.Labelled("tavesk_delivery_failures_total", "reason", m.deliveryFailures);
  r.Family("tavesk_retries_total", "counter",
           "Requests sent again after a failed attempt, by request: events "
           "(a page of the events query) or webhook (a delivery).");
  r.Labelled("tavesk_retries_total", "request", m.retries);
  r.Counter("tavesk_cursor_saves_total",
            "Attempts to save a moved cursor to its file.", m.cursorSaves);
  r.Counter("tavesk_cursor_save_failures_total",
            "Attempts to save the cursor that failed.", m.cursorSaveFailures);
  r.Counter("tavesk_heartbeats_total", "Heartbeats sent to the recorder.",
            m.heartbeats);
  r.Counter("tavesk_heartbeat_failures_total",
            "Heartbeats that failed, shutdown aside.", m.heartbeatFailures);
}

// The parked events, and the one the camera is stuck on.
void Parking(Renderer& r, const Figures& m) {
  // With parking off the total is left out rather than shown as 0, while the gauge below is
  // written either way, since the list can hold events even then.
  if (m.parkingOn) {
    r.Counter("tavesk_parked_events_total",
              "Events set aside because the webhook kept refusing them.",
              m.eventsParkedTotal);
  }
  EventsParked(r, m);
  // A series of its own per event, so that the ID is a label, and none
  // while nothing is stuck.
  if (m.stuck.stuck()) {
    r.Family("tavesk_stuck_since_timestamp_seconds", "gauge",
             "While the camera is stuck on an event the webhook would not "
             "take: since its first failure in a row, with its delivery ID "
             "and how its last delivery ended (reason, as for "
             "tavesk_delivery_failures_total).");
    // The delivery ID is built from an event's ID and so needs escaping; the reason is one of the
    // fixed failure labels. An event stuck since 1700000000000 ms gives the value 1700000000.
    r.Sample("tavesk_stuck_since_timestamp_seconds",
             ",delivery_id=\"" + EscapeLabelValue(m.stuck.deliveryID) +
                 "\",reason=\"" + std::string(m.stuck.reason) + "\"",
             Seconds(m.stuck.sinceMS));
  }
}

// Health and the times of the last of each thing.
void Times(Renderer& r, const Figures& m, std::int64_t nowMS) {
  r.Family("tavesk_healthy", "gauge",
           "The readiness flag of the last heartbeat sent: 1 ready, 0 not.");
  r.Sample("tavesk_healthy", "", m.healthy ? "1" : "0");
  r.TimeGauge("tavesk_last_heartbeat_accepted_timestamp_seconds",
              "When the recorder last accepted a heartbeat; the process's "
              "start before the first.",
              m.lastHeartbeatAcceptedMS);
  r.TimeGauge("tavesk_cursor_timestamp_seconds",
              "The cursor's position: events up to this time are delivered; "
              "at start the stored position or the start of the look-back.",
              m.cursorTimeMS);
  r.TimeGauge("tavesk_last_delivery_timestamp_seconds",
              "When the webhook last accepted an event; 0 for never.",
              m.lastDeliveryTimeMS);
  r.TimeGauge("tavesk_last_delivery_lag_seconds",
              "How long after it happened the webhook accepted the last "
              "event: this box's clock minus the event's time; 0 before the "
              "first.",
              m.lastDeliveryLagMS);
  // A behindSinceMS of 0 means not behind; without that test the age would be counted from 1970.
  // The age is held at 0 when the event's time is ahead of this box's clock. Waiting since 600000
  // ms ago gives 600.
  r.TimeGauge("tavesk_behind_seconds",
              "How far behind the camera is: the age of the oldest event it "
              "knows of and has not delivered, on this box's clock; while "
              "polls fail before they learn what waits, the time since it "
              "was last caught up; 0 when the last poll left nothing "
              "waiting.",
              m.behindSinceMS > 0 ? std::max<std::int64_t>(nowMS - m.behindSinceMS, 0)
                                  : 0);
  r.TimeGauge("tavesk_last_successful_poll_timestamp_seconds",
              "When a poll cycle last ended without failure; 0 for never.",
              m.lastSuccessfulPollTimeMS);
  // The same nowMS that the age above was measured to, so the two can be compared exactly.
  r.TimeGauge("tavesk_metrics_timestamp_seconds",
              "When this file was written.", nowMS);
}

// How the lags and the requests' durations are spread.
void Histograms(Renderer& r, const Figures& m) {
  // The bounds are part of the histogram's type, so mismatched bounds do not compile. The scale is
  // not checked and must fit the unit by hand: 3 for milliseconds, 9 for nanoseconds.
  r.Histogram<kLagBoundsMS>(
      "tavesk_delivery_lag_seconds",
      "How long after it happened the webhook accepted each event: this "
      "box's clock at acceptance minus the event's time.",
      m.deliveryLag, 3);
  r.Histogram<kDurationBoundsNS>("tavesk_webhook_request_duration_seconds",
              "Time from sending a delivery attempt to its answer, failures "
              "and retries included.",
              m.webhookRequestDuration, 9);
  // In nanoseconds, so a sum of 7000000 is written as 0.007.
  r.Histogram<kDurationBoundsNS>("tavesk_events_query_duration_seconds",
              "Time to fetch one page of events from the recorder, failures "
              "included.",
              m.eventsQueryDuration, 9);
}

// The process figures in the units of the client libraries, under names
// of tavesk's own: node_exporter serves its own process_* series.
void Process(Renderer& r, const Figures& m, const ProcessUsage& p) {
  // An absent figure drops its whole family, header included, so that a reader sees no series
  // instead of a false 0.
  if (p.cpuMicros) {
    r.Family("tavesk_process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    // Microseconds, hence scale 6: 2500000 is written as 2.5.
    r.Sample("tavesk_process_cpu_seconds_total", "", Decimal(*p.cpuMicros, 6));
  }
  if (p.openFds) {
    r.Family("tavesk_process_open_fds", "gauge",
             "Number of open file descriptors.");
    r.Sample("tavesk_process_open_fds", "", std::to_string(*p.openFds));
  }
  if (p.residentBytes) {
    r.Family("tavesk_process_resident_memory_bytes", "gauge",
             "Resident memory size in bytes.");
    r.Sample("tavesk_process_resident_memory_bytes", "",
             std::to_string(*p.residentBytes));
  }
  // Comes from the snapshot rather than from the system, so it is written whatever the readings
  // above could tell.
  r.Family("tavesk_process_start_timestamp_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  r.Sample("tavesk_process_start_timestamp_seconds", "",
           Seconds(m.startTimeMS));
}

}  // namespace

// The caller passes in the time and the process figures, so the text depends on the arguments
// alone.
std::string RenderMetrics(const Figures& m, std::string_view cameraID,
                          std::string_view version, const ProcessUsage& p,
                          std::int64_t nowMS) {
  Renderer r(cameraID);
  BuildInfo(r, version);
  Counts(r, m);
  Parking(r, m);
  Times(r, m, nowMS);
  Histograms(r, m);
  Process(r, m, p);
  return r.Take();
}

// Leaves out the counters, health, histograms and process figures, which would go stale once the
// process is gone.
std::string RenderStopped(const Figures& m, std::string_view cameraID,
                          std::string_view version, std::int64_t nowMS) {
  Renderer r(cameraID);
  BuildInfo(r, version);
  EventsParked(r, m);
  // This family is missing from the full text, so its presence tells a stopped instance from a
  // running one.
  r.TimeGauge("tavesk_stopped_timestamp_seconds",
              "When the instance stopped cleanly with events parked; its "
              "file then holds only what outlasts the process.",
              nowMS);
  return r.Take();
}

}  // namespace metrics
