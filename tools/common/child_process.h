#pragma once

// A tool started as a child process, its standard output on a pipe. For
// tests that treat a tool as a black box, as a script would.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tools {

class ChildProcess final {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  // Starts argv[0] (a path) with the current environment plus `env`
  // ("NAME=value" entries, which win). Standard input is /dev/null and
  // standard error is shared with this process.
  platform::Error Start(const std::vector<std::string>& argv,
                        const std::vector<std::string>& env = {});

  // Reads the next line of standard output without its line feed. False at
  // the end of output or when `timeout` passes first.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  // Reads standard output up to its end; false when `timeout` passes first.
  bool ReadToEnd(std::string* out, std::chrono::milliseconds timeout);

  void Signal(int sig) const;
  // The child's process ID while it runs, -1 otherwise.
  pid_t pid() const { return pid_; }
  // Waits for the child to end. Returns its exit status, 128 + the signal
  // that ended it, or -1 when `timeout` passes first.
  int Wait(std::chrono::milliseconds timeout);

 private:
  // Reads more output into buffer_; false at the end or on time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace tools
