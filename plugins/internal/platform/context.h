#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.h"

namespace platform {

using SteadyClock = std::chrono::steady_clock;

// A cancellation context: passed to every blocking call so that the call can
// end early. It ends when cancelled, when its deadline passes, or when the
// context it was derived from ends. Copies share one state; safe for
// concurrent use.
class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Ok while live; then "context canceled" (kCanceled) or "context deadline
  // exceeded" (kDeadlineExceeded), whichever ended it first.
  Error Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<SteadyClock::time_point> Deadline() const;

  // Blocks until the context is done or `until` passes, whichever is first.
  // Returns true when the context is done.
  bool WaitUntil(SteadyClock::time_point until) const;

  // Runs `fn` once when the context is cancelled (by its own cancel or an
  // ancestor's), so that a blocked operation can wake at once. A deadline
  // does not fire callbacks by itself: a waiter bounds its own wait by
  // Deadline(). When the context is already cancelled, `fn` runs before
  // AddCallback returns. `fn` runs under the context's lock: it must be
  // short and must not call back into this context. Returns an id for
  // RemoveCallback; once RemoveCallback returns, `fn` is not running and
  // will not run.
  std::uint64_t AddCallback(std::function<void()> fn) const;
  void RemoveCallback(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context&, SteadyClock::time_point);
};

// A context derived from `parent` and the action that cancels it. Calling
// the action more than once is harmless; call it when the work is done so
// the parent drops its link to the child.
std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
std::pair<Context, std::function<void()>> WithDeadline(
    const Context& parent, SteadyClock::time_point deadline);
std::pair<Context, std::function<void()>> WithTimeout(
    const Context& parent, SteadyClock::duration timeout);

}  // namespace platform
