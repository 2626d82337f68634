#include "status/status_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "common/show.h"

namespace tools::status {

namespace {

// A stopped camera's file is never rewritten, and it says nothing about
// polls, heartbeats or health.
bool IsStale(const CameraFigures& c, double now, double staleAfter) {
  return !c.stopped && now - c.written > staleAfter;
}

bool HeartbeatsFailing(const CameraFigures& c) {
  // The first is still under way, or the camera is stopped.
  if (c.heartbeats == 0) return false;
  return c.lastHeartbeatAccepted <= 0 ||
         c.written - c.lastHeartbeatAccepted > kHeartbeatSilentAfterSeconds;
}

bool IsBehind(const CameraFigures& c) {
  if (c.stopped) return false;
  if (c.behind) return *c.behind > kBehindAfterSeconds;
  return c.lastDelivery > 0 &&
         c.written - c.lastDelivery <= kBehindAfterSeconds &&
         c.lastDeliveryLag > kBehindAfterSeconds;
}

// What is wrong, the worst first, each with its weight in the order.
struct Problem {
  int weight;
  const char* name;
  bool (*applies)(const CameraFigures&, double now, double staleAfter);
};
constexpr Problem kProblems[] = {
    {32, "STALE", IsStale},
    {16, "UNHEALTHY",
     [](const CameraFigures& c, double, double) {
       return !c.stopped && !c.healthy;
     }},
    {8, "NO-HEARTBEAT",
     [](const CameraFigures& c, double, double) {
       return HeartbeatsFailing(c);
     }},
    {4, "STOPPED",
     [](const CameraFigures& c, double, double) { return c.stopped; }},
    {2, "PARKED",
     [](const CameraFigures& c, double, double) { return c.parked > 0; }},
    {1, "BEHIND",
     [](const CameraFigures& c, double, double) { return IsBehind(c); }},
};

int Badness(const CameraFigures& c, double now, double staleAfter) {
  // A file that cannot be shown is worse than anything a file can say.
  if (!c.fault.empty()) return 64;
  int badness = 0;
  for (const Problem& p : kProblems) {
    if (p.applies(c, now, staleAfter)) badness += p.weight;
  }
  return badness;
}

std::string State(const CameraFigures& c, double now, double staleAfter) {
  std::string state;
  for (const Problem& p : kProblems) {
    if (!p.applies(c, now, staleAfter)) continue;
    if (!state.empty()) state += ",";
    state += p.name;
  }
  return state.empty() ? "ok" : state;
}

// A duration in whole units, rounded down: "42s", "5m", "3h", "2d".
std::string Span(double seconds) {
  double s = std::max(0.0, std::floor(seconds));
  struct Unit {
    double seconds;
    const char* suffix;
  };
  const Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}};
  for (const Unit& u : units) {
    if (s >= u.seconds) {
      return std::to_string(static_cast<long long>(s / u.seconds)) + u.suffix;
    }
  }
  return std::to_string(static_cast<long long>(s)) + "s";
}

// "never" for 0, otherwise how long before `now`: "42s ago", "5m ago".
std::string Ago(double when, double now) {
  if (when <= 0) return "never";
  return Span(now - when) + " ago";
}

// How far behind the camera is; from a file that does not say, the last
// delivery's lag, "-" before the first delivery.
std::string Lag(const CameraFigures& c) {
  if (c.behind) return Span(*c.behind);
  return c.lastDelivery <= 0 ? "-" : Span(c.lastDeliveryLag);
}

std::string Count(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// The stuck event, how its last delivery ended and for how long:
// "front-door:evt-4712 (status, 5m)"; "-" for none.
std::string StuckOn(const CameraFigures& c, double now) {
  if (c.stuckOn.empty()) return "-";
  return Printable(c.stuckOn) + " (" + Printable(c.stuckReason) + ", " +
         Span(now - c.stuckSince) + ")";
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
  std::vector<std::vector<std::string>> rows = {
      {"CAMERA", "STATE", "DELIVERED", "FAILED POLLS", "FAILED BEATS",
       "PARKED", "LAG", "LAST DELIVERY", "LAST POLL", "HEARTBEAT", "WRITTEN",
       "STUCK ON"}};
  for (const CameraFigures& c : cameras) {
    if (!c.fault.empty() || c.stopped) {
      std::vector<std::string> row(rows[0].size(), "-");
      row[0] = Printable(c.camera);
      row[1] = c.stopped ? State(c, now, staleAfter) : c.fault;
      if (c.stopped) {
        row[5] = Count(c.parked);
        row[10] = Ago(c.written, now);
      }
      rows.push_back(std::move(row));
      continue;
    }
    rows.push_back({Printable(c.camera), State(c, now, staleAfter),
                    Count(c.delivered), Count(c.pollFailures),
                    Count(c.heartbeatFailures), Count(c.parked),
                    Lag(c), Ago(c.lastDelivery, now),
                    Ago(c.lastSuccessfulPoll, now),
                    Ago(c.lastHeartbeatAccepted, now), Ago(c.written, now),
                    StuckOn(c, now)});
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
