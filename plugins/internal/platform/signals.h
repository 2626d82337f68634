#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/context.h"
#include "platform/error.h"

namespace platform {

// Ties SIGINT and SIGTERM to a cancellation context: while watching, the
// first of these signals cancels the context and later ones have no further
// effect. Stop ends the watching; from then on both signals take their
// default action (the process ends).
//
// One watcher at a time per process. Start and Stop are called from one
// thread (normally the main task); the context may be used anywhere. The
// first Start opens a pipe that stays open for the life of the process.
class SignalWatcher final {
 public:
  SignalWatcher() = default;
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Stops the watching if it is still on.
  ~SignalWatcher();

  // Installs the handlers and sets *ctx to a context derived from `parent`
  // that the first SIGINT or SIGTERM cancels. Fails when another watcher is
  // active or the process is out of descriptors or threads.
  Error Start(const Context& parent, Context* ctx);

  // Restores the default handling of both signals, ends the watching and
  // cancels the context. A signal that arrives while Stop runs either
  // cancels the context (as any signal while watching) or, once the default
  // handling is back, ends the process. Safe to call more than once.
  void Stop();

 private:
  void Watch();

  std::thread watcher_;            // joinable while watching
  std::function<void()> cancel_;   // cancels the watched context
  std::atomic<bool> stopping_{false};  // set by Stop, read by the watcher
};

}  // namespace platform
