#pragma once

// A program started as a child process, for harnesses that treat a binary as
// a black box, as a script or the recorder would: the process tests, the
// tools' harnesses and the benchmarks. Needs no test framework.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

namespace platform::test_support {

// Where one of the child's standard streams goes.
struct Output {
  enum class Kind { kInherit, kNull, kPipe, kFile, kDescriptor };

  static Output Inherit() { return {Kind::kInherit, "", -1}; }
  static Output Null() { return {Kind::kNull, "", -1}; }
  // Standard output only: read with ReadLine and ReadToEnd.
  static Output Pipe() { return {Kind::kPipe, "", -1}; }
  // Appended to; created (mode 0600) when missing.
  static Output File(std::string path) {
    return {Kind::kFile, std::move(path), -1};
  }
  // A duplicate of this process's descriptor `fd`.
  static Output Descriptor(int fd) { return {Kind::kDescriptor, "", fd}; }

  Kind kind;
  std::string path;
  int fd;
};

struct SpawnOptions {
  // "NAME=value" entries. With exact_env they are the whole environment;
  // otherwise they are added to this process's environment and win.
  std::vector<std::string> env = {};
  bool exact_env = false;
  // Standard input is always /dev/null.
  Output out = Output::Pipe();
  Output err = Output::Inherit();
  // SIGINT, SIGTERM and SIGPIPE at their default action in the child,
  // whatever this process set; otherwise inherited. Either way the child
  // starts with no signal blocked.
  bool default_signals = false;
};

class ChildProcess final {
 public:
  // For Wait: block until the child ends.
  static constexpr std::chrono::milliseconds kNoLimit =
      std::chrono::milliseconds::max();

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  // Starts argv[0] (a path). REQUIRES: no child started yet.
  [[nodiscard]] Error Start(const std::vector<std::string>& argv,
                            const SpawnOptions& options);
  // The same with this process's environment plus `env`, standard output on
  // a pipe and standard error shared.
  [[nodiscard]] Error Start(const std::vector<std::string>& argv,
                            const std::vector<std::string>& env = {});

  // Reads the next line of standard output without its line feed. False at
  // the end of output or when `timeout` passes first.
  bool ReadLine(std::string* line, std::chrono::milliseconds timeout);
  // Reads standard output up to its end; false when `timeout` passes first.
  bool ReadToEnd(std::string* out, std::chrono::milliseconds timeout);

  // Sends `sig` to the child; false when there is none or kill fails.
  bool Signal(int sig) const;
  // The child's process ID while it runs, -1 otherwise.
  pid_t pid() const { return pid_; }
  // Waits for the child to end. Returns its exit status, 128 + the signal
  // that ended it, or -1 when `timeout` passes first. With `usage`, fills in
  // the resources the child used in its life.
  int Wait(std::chrono::milliseconds timeout, rusage* usage = nullptr);

 private:
  // Reads more output into buffer_; false at the end or on time-out.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

// What a tool announces on its first line of output:
// "<name> listening on <url>".
struct Listening {
  std::string name;
  std::string url;
};

// Starts argv[0] as Start(argv, env) does and reads its announcement. An
// error, and `out` left empty, when the child cannot start, says nothing
// within `timeout`, announces in another form or serves elsewhere than on
// 127.0.0.1: the tools run by harnesses listen on loopback only.
[[nodiscard]] Error StartListening(
    ChildProcess* child, const std::vector<std::string>& argv,
    const std::vector<std::string>& env, Listening* out,
    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace platform::test_support
