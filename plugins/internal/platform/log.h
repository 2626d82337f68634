#pragma once

#include <unistd.h>

#include <mutex>
#include <string_view>

#include "platform/clock.h"
#include "platform/error.h"

namespace platform {

// Writes text records, one line each, to a file descriptor:
//   time=<t> level=<LEVEL> msg=<msg> err=<err>\n
// The time is local wall-clock time (per the process TZ) in RFC 3339 form
// with milliseconds, truncated. Keys and values are written bare unless they
// are empty or hold a space, '=', '"', a control byte, invalid UTF-8 or a
// non-ASCII character that is white space or does not print; then they are
// written double-quoted with backslash escapes.
//
// Safe for concurrent use: each line is written in one piece under a lock,
// so lines of different threads never interleave.
class Logger final {
 public:
  // `fd` is not owned and must outlive the logger; `clock` supplies each
  // record's time and must outlive it too.
  Logger(int fd, Clock* clock);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Starts every line with the sd-daemon priority of its level ("<4>" for
  // a warning, "<3>" for an error), which the journal takes as the record's
  // priority and strips. Only for a descriptor that is the journal's stream
  // (IsJournalStream): anywhere else the prefix would be part of the line.
  // REQUIRES: called before the first record.
  void UseJournalPriorities() { journal_priorities_ = true; }

  // A record with the one attribute err=<err.message()>.
  void Warn(std::string_view msg, const platform::Error& err);
  void Error(std::string_view msg, const platform::Error& err);

 private:
  void Log(std::string_view level, std::string_view priority,
           std::string_view msg, const platform::Error& err);
  void Write(std::string_view line);

  const int fd_;
  Clock& clock_;
  bool journal_priorities_ = false;
  std::mutex mu_;  // Held while a line is written to fd_.
};

}  // namespace platform
