/*
 * Cancellation spreads down a tree of shared states: Derive registers a callback in the parent
 * that cancels the child, and Cancel runs those callbacks under the parent's lock. Locks are
 * therefore taken from parent to child, and nothing may take a parent's lock while holding its
 * child's. Deadlines need no timer: each child stores the earliest one, and readers compare it
 * with the clock.
 */
#include "platform/context.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace platform {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;             // guarded by mu
  Error reason;                      // guarded by mu; set with canceled
  // The effective deadline, fixed at creation.
  std::optional<SteadyClock::time_point> deadline;
  std::uint64_t next_id = 1;         // guarded by mu
  std::map<std::uint64_t, std::function<void()>> callbacks;  // guarded by mu

  // The link to the parent, removed when this context is cancelled.
  std::shared_ptr<State> parent;
  std::uint64_t parent_callback = 0;

  bool PastDeadline() const {
    return deadline && SteadyClock::now() >= *deadline;
  }

  void Cancel(const Error& why) {
    std::unique_lock<std::mutex> lock(mu);
    if (canceled) return;
    canceled = true;
    // A deadline that passed before the cancel arrived stays the reason, so Err() does not change
    // its answer afterwards.
    reason = PastDeadline() ? DeadlineError() : why;
    auto fns = std::move(callbacks);
    callbacks.clear();
    // The lock stays held here so that RemoveCallback, which needs it, cannot return while a
    // callback runs. With canceled already set, AddCallback adds nothing more to the map.
    for (auto& [id, fn] : fns) fn();
    cv.notify_all();
  }

  static Error CanceledError() {
    return Error::Msg("context canceled", ErrorKind::kCanceled);
  }
  static Error DeadlineError() {
    return Error::Msg("context deadline exceeded",
                      ErrorKind::kDeadlineExceeded);
  }
};

Context Context::Background() {
  static const auto* root = new std::shared_ptr<State>(std::make_shared<State>());
  return Context(*root);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->canceled || state_->PastDeadline();
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->canceled) return state_->reason;
  if (state_->PastDeadline()) return State::DeadlineError();
  return Error();
}

std::optional<SteadyClock::time_point> Context::Deadline() const {
  return state_->deadline;
}

bool Context::WaitUntil(SteadyClock::time_point until) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Nothing notifies cv when a deadline passes, so the wait itself must stop there.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  return state_->canceled || state_->PastDeadline();
}

std::uint64_t Context::AddCallback(std::function<void()> fn) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->canceled) {
    fn();
    return 0;
  }
  // Ids start at 1, leaving 0 to mean that fn has already run and there is nothing to remove.
  std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace(id, std::move(fn));
  return id;
}

void Context::RemoveCallback(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->callbacks.erase(id);
}

namespace {

std::pair<Context, std::function<void()>> Derive(
    const std::shared_ptr<Context::State>& parent,
    std::optional<SteadyClock::time_point> deadline,
    Context (*make)(std::shared_ptr<Context::State>)) {
  auto child = std::make_shared<Context::State>();
  child->deadline = parent->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) {
    child->deadline = deadline;
  }
  child->parent = parent;
  // The parent holds only a weak link, so an abandoned child is freed.
  std::weak_ptr<Context::State> weak = child;
  {
    std::lock_guard<std::mutex> lock(parent->mu);
    // Checking and registering under one lock leaves no gap in which a cancel could miss the
    // child.
    if (parent->canceled) {
      child->canceled = true;
      child->reason = parent->reason;
    } else {
      child->parent_callback = parent->next_id++;
      parent->callbacks.emplace(child->parent_callback, [weak, parent_raw = parent.get()] {
        if (auto c = weak.lock()) {
          // Runs inside the parent's Cancel, whose lock guards the reason; the child's own parent
          // pointer keeps parent_raw valid.
          c->Cancel(parent_raw->reason);
        }
      });
    }
  }
  std::function<void()> cancel = [weak] {
    auto c = weak.lock();
    if (!c) return;
    c->Cancel(Context::State::CanceledError());
    // Cancel has released the child's lock by now, which keeps the parent-to-child order. Ids are
    // never reused, so erasing again on a second call removes nothing.
    if (c->parent && c->parent_callback != 0) {
      std::lock_guard<std::mutex> lock(c->parent->mu);
      c->parent->callbacks.erase(c->parent_callback);
    }
  };
  return {make(std::move(child)), std::move(cancel)};
}

}  // namespace

std::pair<Context, std::function<void()>> WithCancel(const Context& parent) {
  // The lambda is built here because Context's constructor is private and open to this friend, not
  // to Derive.
  return Derive(parent.state_, std::nullopt,
                [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

std::pair<Context, std::function<void()>> WithDeadline(
    const Context& parent, SteadyClock::time_point deadline) {
  return Derive(parent.state_, deadline,
                [](std::shared_ptr<Context::State> s) { return Context(std::move(s)); });
}

std::pair<Context, std::function<void()>> WithTimeout(
    const Context& parent, SteadyClock::duration timeout) {
  return WithDeadline(parent, SteadyClock::now() + timeout);
}

}  // namespace platform
