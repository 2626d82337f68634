#include "common/show.h"

#include <chrono>
#include <cstdio>
#include <ctime>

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
  if (r < 0) {
    r += 1000;
    s -= 1;
  }
  *secs = static_cast<std::time_t>(s);
  *millis = static_cast<int>(r);
}

}  // namespace

std::string UTCTime(std::int64_t ms) {
  std::time_t secs;
  int millis;
  Split(ms, &secs, &millis);
  std::tm tm{};
  if (gmtime_r(&secs, &tm) == nullptr) return std::to_string(ms) + "ms";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string LocalClock(std::int64_t ms) {
  std::time_t secs;
  int millis;
  Split(ms, &secs, &millis);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::to_string(ms) + "ms";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min,
                tm.tm_sec, millis);
  return buf;
}

namespace {

bool IsBidiControl(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Appends `s` to *out escaped as Escaped says; *escapes tells whether
// anything was.
void AppendEscaped(std::string_view s, bool quotes, std::string* out,
                   bool* escapes) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size = 0;
    char32_t r = platform::DecodeRune(s.substr(i), &size);
    char buf[16];
    if (r == platform::kReplacementChar && size == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x",
                    static_cast<unsigned char>(s[i]));
      *out += buf;
      *escapes = true;
    } else if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
      *out += buf;
      *escapes = true;
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
               IsBidiControl(r)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      *out += buf;
      *escapes = true;
    } else if (r == '\\' || (quotes && r == '"')) {
      *out += '\\';
      *out += static_cast<char>(r);
      *escapes = true;
    } else {
      out->append(s.substr(i, size));
    }
    i += size;
  }
}

}  // namespace

std::string Printable(std::string_view s) {
  std::string out;
  bool quote = s.empty() || s.find(' ') != std::string_view::npos;
  AppendEscaped(s, true, &out, &quote);
  return quote ? "\"" + out + "\"" : out;
}

std::string Escaped(std::string_view s) {
  std::string out;
  bool escapes = false;
  AppendEscaped(s, false, &out, &escapes);
  return out;
}

}  // namespace tools
