#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// One attribute of a record: key, then value.
using LogAttr = std::pair<std::string_view, std::string_view>;

// The bytes of one record, line feed included:
//   time=<t> level=<LEVEL> msg=<msg> <key>=<value>...\n
// The time is local wall-clock time (per the process TZ) in RFC 3339 form
// with milliseconds, truncated. Keys and values are written bare unless they
// are empty or hold a space, '=', '"', a control byte, invalid UTF-8 or a
// non-ASCII character that is white space or does not print; then they are
// written double-quoted with backslash escapes.
std::string FormatLogLine(std::chrono::system_clock::time_point time,
                          LogLevel level, std::string_view msg,
                          std::span<const LogAttr> attrs);

// Writes text records, one line each, to a file descriptor. Records below
// kInfo are dropped. Safe for concurrent use: each line is written in one
// piece under a lock, so lines of different threads never interleave.
class Logger final {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `fd` is not owned and must outlive the logger.
  explicit Logger(int fd = STDERR_FILENO);
  // `clock` supplies each record's time (the system clock when empty).
  Logger(int fd, WallClock clock);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts every line with the sd-daemon priority of its level ("<4>" for
  // kWarn, "<3>" for kError), which the journal takes as the record's
  // priority and strips. Only for a descriptor that is the journal's stream
  // (IsJournalStream): anywhere else the prefix would be part of the line.
  // REQUIRES: called before the first record.
  void UseJournalPriorities() { journal_priorities_ = true; }

  void Log(LogLevel level, std::string_view msg,
           std::initializer_list<LogAttr> attrs = {});

  // A record with the one attribute err=<err.message()>.
  void Warn(std::string_view msg, const platform::Error& err);
  void Error(std::string_view msg, const platform::Error& err);

 private:
  void Write(std::string_view line);

  const int fd_;
  const WallClock clock_;
  bool journal_priorities_ = false;
  std::mutex mu_;  // Held while a line is written to fd_.
};

}  // namespace platform
