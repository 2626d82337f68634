#pragma once

// For the end-to-end tests: the tools they start as processes on loopback,
// each found at the URL it announces. The programs are given by path, as
// the test target's build has them (under emulation, the script that runs
// one), so that each test starts only what its target depends on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/testing/child_process.h"

namespace tools::test_support {

// Starts a tool that announces where it listens: its URL, or the empty text
// after failing the test with the reason. A slow starter gets a longer
// `timeout`.
inline std::string StartTool(
    platform::test_support::ChildProcess* child,
    const std::vector<std::string>& argv,
    const std::vector<std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  platform::test_support::Listening tool;
  if (platform::Error err = platform::test_support::StartListening(
          child, argv, env, &tool, timeout)) {
    ADD_FAILURE() << err.message();
  }
  return tool.url;
}

// The receiver's base URL, from the webhook URL it announces.
inline std::string ReceiverBase(const std::string& hook) {
  return hook.substr(0, hook.rfind('/'));
}

// tavesk-sim and tavesk-receiver for one test, ended with it.
class SimAndReceiver final {
 public:
  struct Options {
    std::string sim_path;
    std::string receiver_path;
    std::string token;   // the simulator's API token
    std::string secret;  // the receiver checks signatures with it
    std::vector<std::string> sim_flags;       // beyond --listen and --token
    std::vector<std::string> receiver_flags;  // beyond --listen and --quiet
  };

  explicit SimAndReceiver(const Options& o) {
    std::vector<std::string> sim = {o.sim_path, "--listen", "127.0.0.1:0",
                                    "--token", o.token};
    sim.insert(sim.end(), o.sim_flags.begin(), o.sim_flags.end());
    std::vector<std::string> receiver = {o.receiver_path, "--listen",
                                         "127.0.0.1:0", "--quiet"};
    receiver.insert(receiver.end(), o.receiver_flags.begin(),
                    o.receiver_flags.end());
    sim_ = StartTool(&sim_process_, sim);
    hook_ = StartTool(&receiver_process_, receiver,
                      {"WEBHOOK_SECRET=" + o.secret});
    receiver_ = ReceiverBase(hook_);
  }
  SimAndReceiver(const SimAndReceiver&) = delete;
  SimAndReceiver& operator=(const SimAndReceiver&) = delete;

  // Both announced where they listen; the test failed otherwise.
  bool started() const { return !sim_.empty() && !hook_.empty(); }
  const std::string& sim() const { return sim_; }            // base URL
  const std::string& hook() const { return hook_; }          // webhook URL
  const std::string& receiver() const { return receiver_; }  // base URL

 private:
  platform::test_support::ChildProcess sim_process_;
  platform::test_support::ChildProcess receiver_process_;
  std::string sim_, hook_, receiver_;
};

}  // namespace tools::test_support
