/*
 * Turns a message and an error into one line of text and writes it to a descriptor. Warn and Error
 * choose the level and priority and hand over to Log, which assembles the line in a local string:
 * time first, then level, message and error text, the last two through AppendText, which quotes
 * only where NeedsQuoting finds a reason. The lock is taken only in Write, so formatting happens
 * outside it.
 */
#include "platform/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "platform/hex.h"
#include "platform/text.h"
#include "platform/unicode_tables.h"

namespace platform {
namespace {

// A character that decodes as U+FFFD from a single byte is an invalid byte,
// not a genuine U+FFFD (which takes three).
bool IsInvalidByte(char32_t r, std::size_t size) {
  return r == kReplacementChar && size == 1;
}

// Scans up to the first character that forces quotes. ASCII is settled from the byte alone;
// anything else is decoded, and i moves by the decoded size so the next step starts on a character
// boundary.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // DEL and the backslash alone stay bare.
      if (b < 0x20 || b == ' ' || b == '=' || b == '"') return true;
      ++i;
      continue;
    }
    std::size_t size;
    const char32_t r = DecodeRune(s.substr(i), &size);
    if (IsInvalidByte(r, size) || IsSpace(r) || !IsPrint(r)) return true;
    i += size;
  }
  return false;
}

// Emits exactly `digits` digits, highest first, zero-padded: 0xA0 with 4 digits uses shifts 12, 8,
// 4, 0 and gives 00a0.
void AppendHex(std::string* out, char32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerHexDigits[(v >> shift) & 0xF]);
  }
}

void AppendEscaped(std::string* out, char32_t r) {
  out->push_back('\\');
  switch (r) {
    case '\a': out->push_back('a'); return;
    case '\b': out->push_back('b'); return;
    case '\f': out->push_back('f'); return;
    case '\n': out->push_back('n'); return;
    case '\r': out->push_back('r'); return;
    case '\t': out->push_back('t'); return;
    case '\v': out->push_back('v'); return;
  }
  if (r < 0x20 || r == 0x7F) {
    out->push_back('x');
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out->push_back('u');
    AppendHex(out, r, 4);
  } else {
    out->push_back('U');
    AppendHex(out, r, 8);
  }
}

void AppendQuoted(std::string* out, std::string_view s) {
  out->push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    std::size_t size;
    const char32_t r = DecodeRune(s.substr(i), &size);
    if (IsInvalidByte(r, size)) {
      out->append("\\x");
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      // Copies the source bytes, so printable non-ASCII text stays UTF-8.
      out->append(s.substr(i, size));
    } else {
      AppendEscaped(out, r);
    }
    i += size;
  }
  out->push_back('"');
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out->append(s);
  }
}

// RFC 3339 with milliseconds: 2006-01-02T15:04:05.000-07:00, or Z for UTC.
void AppendTime(std::string* out, std::chrono::system_clock::time_point t) {
  using std::chrono::floor;
  // floor rounds towards the past also before 1970, which keeps the millisecond part within 0 to
  // 999: one microsecond before the epoch is -1 ms and second -1, leaving 999.
  const auto ms = floor<std::chrono::milliseconds>(t.time_since_epoch());
  const auto secs = floor<std::chrono::seconds>(ms);
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);

  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<int>((ms - secs).count()));
  out->append(buf, static_cast<std::size_t>(n));

  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out->push_back('Z');
    return;
  }
  out->push_back(offset < 0 ? '-' : '+');
  // The sign is already written, so the magnitude is split: -12600 seconds is 210 minutes, giving
  // -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  n = std::snprintf(buf, sizeof(buf), "%02ld:%02ld", minutes / 60,
                    minutes % 60);
  out->append(buf, static_cast<std::size_t>(n));
}

}  // namespace

Logger::Logger(int fd, Clock* clock)
    : fd_(fd), clock_(*clock) {}

// The second argument of Log is the syslog priority of the level in the
// sd-daemon form that the journal reads off a line.
void Logger::Warn(std::string_view msg, const platform::Error& err) {
  Log("WARN", "<4>", msg, err);
}

void Logger::Error(std::string_view msg, const platform::Error& err) {
  Log("ERROR", "<3>", msg, err);
}

void Logger::Log(std::string_view level, std::string_view priority,
                 std::string_view msg, const platform::Error& err) {
  std::string line;
  line.reserve(96 + msg.size() + err.message().size());
  if (journal_priorities_) line.append(priority);
  line.append("time=");
  AppendTime(&line, clock_.WallNow());
  line.append(" level=");
  line.append(level);
  line.append(" msg=");
  AppendText(&line, msg);
  line.append(" err=");
  AppendText(&line, err.message());
  line.push_back('\n');
  Write(line);
}

// A single write may take only part of the line, so the lock spans the whole loop; releasing it
// between pieces would let another thread's line in.
void Logger::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // Nowhere left to report a failing log stream.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform
