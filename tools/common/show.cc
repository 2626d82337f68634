/*
 * Turns millisecond timestamps and arbitrary text into short strings for display, leaving UTC
 * formatting and escaping to the platform library.
 */
#include "common/show.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "platform/clock.h"
#include "platform/text.h"

namespace tools {

std::int64_t NowMS() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Splits `ms` into whole seconds and a non-negative millisecond part.
void Split(std::int64_t ms, std::time_t* secs, int* millis) {
  std::int64_t s = ms / 1000;
  std::int64_t r = ms % 1000;
  // Division truncates toward zero, so -1 gives 0 and -1; the adjustment makes that second -1 and
  // 999 ms.
  if (r < 0) {
    r += 1000;
    s -= 1;
  }
  *secs = static_cast<std::time_t>(s);
  *millis = static_cast<int>(r);
}

}  // namespace

std::string UTCTime(std::int64_t ms) { return platform::FormatUTC(ms); }

std::string LocalClock(std::int64_t ms) {
  std::time_t secs;
  int millis;
  Split(ms, &secs, &millis);
  std::tm tm{};
  // A time that cannot be converted is shown as its raw number.
  if (localtime_r(&secs, &tm) == nullptr) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min,
                tm.tm_sec, millis);
  return buf;
}

std::string Printable(std::string_view s) {
  std::string out;
  bool escaped = platform::AppendTerminalSafe(s, true, &out);
  // Quotes also mark empty text and spaces, which need no escaping but would be unclear bare.
  bool quote = escaped || s.empty() || s.find(' ') != std::string_view::npos;
  return quote ? "\"" + out + "\"" : out;
}

}  // namespace tools
