#pragma once

// The processes a fault run drives from the outside: the simulator, the
// receiver and tavesk itself, each a child process on loopback, and what
// can be read off them (the receiver's counts and deliveries, the
// simulator's events, a process's peak memory).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/testing/child_process.h"
#include "platform/toolsupport/json_value.h"

namespace tools::faults {

using platform::test_support::ChildProcess;
using platform::test_support::Listening;
using platform::test_support::StartListening;

// Polls `done` every 10 ms until it holds or `limit` passes.
bool WaitFor(const std::function<bool()>& done,
             std::chrono::milliseconds limit);

// GETs `target` from `base` (with a bearer token when not empty) and parses
// the answer; *status is 0 when no answer came.
bool GetJSON(const std::string& base, const std::string& target,
             const std::string& token, platform::json::Value* out,
             int* status = nullptr);

// Member `key` of an object as an integer, -1 when missing.
std::int64_t Int(const platform::json::Value& object, std::string_view key);
const platform::json::Value* Member(const platform::json::Value& object,
                                    std::string_view key);

// The receiver's /debug/stats; every count is -1 when it did not answer.
struct ReceiverCounts {
  std::int64_t received = -1;
  std::int64_t accepted = -1;
  std::int64_t duplicates = -1;
  std::int64_t bad_signatures = -1;
  std::int64_t bad_requests = -1;
  std::int64_t out_of_order = -1;
  std::int64_t injected_failures = -1;
};
ReceiverCounts Counts(const std::string& receiver);

// The delivery IDs the receiver accepted, first acceptances in arrival
// order; false when it did not answer.
bool Delivered(const std::string& receiver, std::vector<std::string>* ids);

// The IDs of every event the simulator holds for `camera`, in its order,
// paged through the plugin API; a 503 is asked again. False on a query
// that failed otherwise.
bool SimEventIDs(const std::string& sim, const std::string& token,
                 const std::string& camera, std::vector<std::string>* ids);

// One tavesk process with exactly the environment given on top of this
// one's; its standard error is appended to `log`. Signals reach tavesk
// itself (the shell that redirects its output execs it).
class TaveskProcess final {
 public:
  TaveskProcess(std::string binary, std::vector<std::string> env)
      : binary_(std::move(binary)), env_(std::move(env)) {}
  TaveskProcess(const TaveskProcess&) = delete;
  TaveskProcess& operator=(const TaveskProcess&) = delete;

  platform::Error Start(const std::filesystem::path& log,
                        const std::vector<std::string>& extra_env = {});
  void Signal(int sig) const;
  // The exit status, 128 + signal, or -1 when it did not end in `timeout`.
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const;

 private:
  const std::string binary_;
  const std::vector<std::string> env_;
  std::unique_ptr<ChildProcess> process_;
};

// VmHWM of `pid` in KiB from /proc, or -1 where /proc has no such file.
std::int64_t PeakMemoryKiB(pid_t pid);
// "123.4 MiB", or "n/a" for -1.
std::string ShowKiB(std::int64_t kib);

std::string ReadFile(const std::filesystem::path& path);

// Percent-escapes everything but the unreserved characters.
std::string Escape(std::string_view s);

}  // namespace tools::faults
