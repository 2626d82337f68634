/*
 * Turns the text of one metrics file into a CameraFigures, or into an error saying what is wrong
 * with it. ParseCameraFile goes through the lines, and ParseSample splits each sample with helpers
 * that consume a view from its front. Values are summed by metric name, and most fields are filled
 * from those sums only after the required names have been checked. MentionsTavesk is a much looser
 * test that still works on text the parser refuses.
 */
#include "status/camera_file.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

namespace tools::status {

using platform::Error;

namespace {

struct Sample {
  std::string name;
  std::map<std::string, std::string, std::less<>> labels;
  double value = 0;
};

// Compares character ranges directly, so the result does not depend on the locale. A digit is
// accepted anywhere but in first place.
bool IsNameChar(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return letter || (!first && c >= '0' && c <= '9');
}

// Reads a name at the start of `*s` and drops it from `*s`.
std::string TakeName(std::string_view* s) {
  std::size_t n = 0;
  while (n < s->size() && IsNameChar((*s)[n], n == 0)) ++n;
  std::string name(s->substr(0, n));
  s->remove_prefix(n);
  return name;
}

// Reads `"value"` with the three escapes of the format.
std::optional<std::string> TakeQuoted(std::string_view* s) {
  if (s->empty() || s->front() != '"') return std::nullopt;
  std::string value;
  for (std::size_t i = 1; i < s->size(); ++i) {
    char c = (*s)[i];
    if (c == '"') {
      // The view is advanced only here, past the closing quote, so a failed read leaves *s as it
      // was.
      s->remove_prefix(i + 1);
      return value;
    }
    if (c != '\\') {
      value.push_back(c);
      continue;
    }
    // A backslash at the very end has nothing to escape, so the value counts as unterminated.
    if (++i == s->size()) break;
    const char escaped = (*s)[i];
    if (escaped == 'n') {
      value.push_back('\n');
    } else if (escaped == '\\' || escaped == '"') {
      value.push_back(escaped);
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Copies the view because strtod needs a terminated string. The whole text has to be consumed, so
// "12x" or a value followed by a timestamp is refused, and so is NaN.
std::optional<double> ParseValue(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || std::isnan(v)) return std::nullopt;
  return v;
}

// Consumes the line from the left: from `tavesk_healthy{camera="a"} 1` it takes the name, then the
// label pairs, then the 1 after the brace and space. On an error *out may be partly filled.
Error ParseSample(std::string_view line, Sample* out) {
  out->name = TakeName(&line);
  if (out->name.empty()) return Error::Msg("not a sample");
  if (line.empty() || line.front() != '{') {
    return Error::Msg(out->name + " has no labels");
  }
  line.remove_prefix(1);
  while (!line.empty() && line.front() != '}') {
    std::string label = TakeName(&line);
    if (label.empty() || line.empty() || line.front() != '=') {
      return Error::Msg("malformed labels");
    }
    line.remove_prefix(1);
    std::optional<std::string> value = TakeQuoted(&line);
    if (!value) return Error::Msg("malformed label value");
    // emplace does not replace an existing key, so a repeated label is detected here instead of
    // overwriting the first.
    if (!out->labels.emplace(label, *value).second) {
      return Error::Msg("label " + label + " twice");
    }
    // This also accepts a comma just before the closing brace, which the text format allows.
    if (!line.empty() && line.front() == ',') line.remove_prefix(1);
  }
  // The loop also ends when the text runs out, so an unclosed label list lands here. The size is
  // tested first because two characters are then indexed.
  if (line.size() < 2 || line[0] != '}' || line[1] != ' ') {
    return Error::Msg("malformed labels");
  }
  std::optional<double> v = ParseValue(line.substr(2));
  if (!v) return Error::Msg("bad value for " + out->name);
  out->value = *v;
  return Error();
}

bool Known(std::string_view name) {
  return name.starts_with("tavesk_") || name.starts_with("process_");
}

}  // namespace

bool MentionsTavesk(std::string_view text) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are 7 characters long, so the metric name is now at the front.
      line.remove_prefix(7);
    }
    if (line.starts_with("tavesk_")) return true;
    // A last line without a newline has been examined by now, so a file cut off in mid-line can
    // still be recognised.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

// An error can leave *out partly filled, since the stuck event is stored while lines are still
// being read. Callers should use the figures only on success.
Error ParseCameraFile(std::string_view text, CameraFigures* out) {
  *out = CameraFigures();
  if (text.empty()) return Error::Msg("empty");
  // This guarantees that each find in the loop below meets a newline, so `end + 1` never runs past
  // the text.
  if (text.back() != '\n') return Error::Msg("the last line is incomplete");
  std::optional<std::string> camera;
  std::map<std::string, double, std::less<>> figures;
  int lineNumber = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    ++lineNumber;
    auto lineError = [&](const std::string& why) {
      return Error::Msg("line " + std::to_string(lineNumber) + ": " + why);
    };
    // Blank lines and other comments are not skipped; ParseSample refuses them because they do not
    // start with a name.
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    Sample s;
    if (Error err = ParseSample(line, &s)) return lineError(err.message());
    if (!Known(s.name)) {
      return lineError("a metric tavesk does not write: " + s.name);
    }
    auto cam = s.labels.find("camera");
    if (cam == s.labels.end()) {
      return lineError(s.name + " has no camera label");
    }
    if (camera && *camera != cam->second) {
      return lineError("a second camera");
    }
    camera = cam->second;
    // A new name starts at 0, so two samples of 2 and 3 under one name give 5.
    figures[s.name] += s.value;  // the failure reasons add up
    // Taken here because `figures` keeps only values, not labels. A label that is absent reads as
    // an empty string.
    if (s.name == "tavesk_stuck_since_timestamp_seconds") {
      out->stuckOn = s.labels["delivery_id"];
      out->stuckReason = s.labels["reason"];
      out->stuckSince = s.value;
    }
  }
  const std::vector<const char*> required =
      figures.contains("tavesk_stopped_timestamp_seconds")
          ? std::vector<const char*>{"tavesk_build_info",
                                     "tavesk_events_parked"}
          : std::vector<const char*>{
                "tavesk_build_info",
                "tavesk_healthy",
                "tavesk_events_delivered_total",
                "tavesk_poll_failures_total",
                "tavesk_heartbeat_failures_total",
                "tavesk_last_delivery_timestamp_seconds",
                "tavesk_last_delivery_lag_seconds",
                "tavesk_last_successful_poll_timestamp_seconds",
                "tavesk_heartbeats_total",
                "tavesk_last_heartbeat_accepted_timestamp_seconds",
                "tavesk_metrics_timestamp_seconds",
            };
  for (const char* name : required) {
    if (!figures.contains(name)) return Error::Msg(std::string("no ") + name);
  }
  // Set by now: the required names were found, so at least one sample was read, and each accepted
  // sample sets the camera.
  out->camera = *camera;
  // Indexing yields 0 for an absent name, which a running camera's file may leave out.
  out->parked = figures["tavesk_events_parked"];
  if (figures.contains("tavesk_stopped_timestamp_seconds")) {
    out->stopped = true;
    out->written = figures["tavesk_stopped_timestamp_seconds"];
    return Error();
  }
  out->healthy = figures["tavesk_healthy"] == 1;
  out->delivered = figures["tavesk_events_delivered_total"];
  out->pollFailures = figures["tavesk_poll_failures_total"];
  out->heartbeatFailures = figures["tavesk_heartbeat_failures_total"];
  // Looked up with find so that an absent figure stays empty instead of becoming 0, which would
  // read as not behind.
  if (auto behind = figures.find("tavesk_behind_seconds");
      behind != figures.end()) {
    out->behind = behind->second;
  }
  out->lastDelivery = figures["tavesk_last_delivery_timestamp_seconds"];
  out->lastDeliveryLag = figures["tavesk_last_delivery_lag_seconds"];
  out->lastSuccessfulPoll =
      figures["tavesk_last_successful_poll_timestamp_seconds"];
  out->heartbeats = figures["tavesk_heartbeats_total"];
  out->lastHeartbeatAccepted =
      figures["tavesk_last_heartbeat_accepted_timestamp_seconds"];
  out->written = figures["tavesk_metrics_timestamp_seconds"];
  return Error();
}

}  // namespace tools::status
