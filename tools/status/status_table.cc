#include "status/status_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "common/show.h"

namespace tools::status {

namespace {

bool IsStale(const CameraFigures& c, double now, double staleAfter) {
  return now - c.written > staleAfter;
}

int Badness(const CameraFigures& c, double now, double staleAfter) {
  if (!c.fault.empty()) return 4;
  return (IsStale(c, now, staleAfter) ? 2 : 0) + (c.healthy ? 0 : 1);
}

std::string State(const CameraFigures& c, double now, double staleAfter) {
  bool stale = IsStale(c, now, staleAfter);
  if (stale && !c.healthy) return "STALE,UNHEALTHY";
  if (stale) return "STALE";
  if (!c.healthy) return "UNHEALTHY";
  return "ok";
}

// "never" for 0, otherwise how long before `now`: "42s ago", "5m ago",
// "3h ago", "2d ago" (whole units, rounded down).
std::string Ago(double when, double now) {
  if (when <= 0) return "never";
  double s = std::max(0.0, std::floor(now - when));
  struct Unit {
    double seconds;
    const char* suffix;
  };
  const Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}};
  for (const Unit& u : units) {
    if (s >= u.seconds) {
      return std::to_string(static_cast<long long>(s / u.seconds)) + u.suffix +
             " ago";
    }
  }
  return std::to_string(static_cast<long long>(s)) + "s ago";
}

std::string Count(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Columns count characters, not bytes: camera IDs may be UTF-8.
std::size_t Width(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

bool IsWell(const CameraFigures& c, double now, double staleAfter) {
  return Badness(c, now, staleAfter) == 0;
}

std::string FormatStatusTable(std::vector<CameraFigures> cameras, double now,
                              double staleAfter) {
  std::stable_sort(cameras.begin(), cameras.end(),
                   [&](const CameraFigures& a, const CameraFigures& b) {
                     return std::make_tuple(-Badness(a, now, staleAfter),
                                            a.lastSuccessfulPoll, a.camera) <
                            std::make_tuple(-Badness(b, now, staleAfter),
                                            b.lastSuccessfulPoll, b.camera);
                   });
  std::vector<std::vector<std::string>> rows = {{"CAMERA", "STATE", "DELIVERED",
                                                 "FAILURES", "LAST DELIVERY",
                                                 "LAST POLL", "WRITTEN"}};
  for (const CameraFigures& c : cameras) {
    if (!c.fault.empty()) {
      rows.push_back({Printable(c.camera), c.fault, "-", "-", "-", "-", "-"});
      continue;
    }
    rows.push_back({Printable(c.camera), State(c, now, staleAfter),
                    Count(c.delivered), Count(c.failures),
                    Ago(c.lastDelivery, now), Ago(c.lastSuccessfulPoll, now),
                    Ago(c.written, now)});
  }
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], Width(row[i]));
    }
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - Width(row[i]) + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace tools::status
