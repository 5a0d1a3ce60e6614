#include "base/context.h"

#include <condition_variable>
#include <list>
#include <vector>

namespace lorvane {

const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");

// Cancellation flows downward: cancelling a state cancels its live children.
// Deadlines are checked lazily by Err() and honoured by the waits, so no
// timer thread is needed.
struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // effective: min(own, parent's)

  std::mutex mu;
  std::condition_variable cv;
  Error err;  // set once, under mu
  std::vector<std::weak_ptr<State>> children;
  std::list<std::function<void()>> callbacks;

  void Cancel(const Error& why) {
    std::vector<std::weak_ptr<State>> kids;
    std::list<std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      fns.swap(callbacks);
    }
    cv.notify_all();
    for (auto& fn : fns) fn();
    for (auto& weak : kids)
      if (auto kid = weak.lock()) kid->Cancel(why);
  }

  Error Current() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
    }
    if (deadline && Clock::now() >= *deadline) {
      Cancel(kDeadlineExceeded);
      std::lock_guard lock(mu);
      return err;
    }
    return {};
  }
};

Context Context::Background() {
  static const auto kBackground = std::make_shared<State>();
  return Context(kBackground);
}

namespace {

std::shared_ptr<Context::State> Child(const std::shared_ptr<Context::State>& parent,
                                      std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  child->deadline = deadline;
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) child->deadline = parent->deadline;
  Error parent_err;
  {
    std::lock_guard lock(parent->mu);
    parent_err = parent->err;
    if (!parent_err) {
      // Drop references to children that are gone, so long runs do not grow the list.
      std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (parent_err) child->Cancel(parent_err);
  return child;
}

}  // namespace

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = Child(parent.state_, std::nullopt);
  return {Context(state), [state] { state->Cancel(kCanceled); }};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                                 Clock::time_point deadline) {
  auto state = Child(parent.state_, deadline);
  return {Context(state), [state] { state->Cancel(kCanceled); }};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                               Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Error Context::Err() const {
  // A parent's deadline is inherited, and cancellation is pushed down, so
  // checking the parent chain only matters for deadlines not yet observed.
  for (State* s = state_.get(); s; s = s->parent.get()) {
    if (Error e = s->Current()) {
      if (s != state_.get()) state_->Cancel(e);
      return e;
    }
  }
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

Error Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, until, [&] { return static_cast<bool>(state_->err); });
  }
  return Err();
}

Error Context::Wait() const {
  for (;;) {
    if (Error e = WaitFor(std::chrono::hours(24))) return e;
  }
}

std::unique_ptr<Context::Registration> Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      state_->callbacks.push_back(std::move(fn));
      auto it = std::prev(state_->callbacks.end());
      return std::make_unique<Registration>([state = state_, it] {
        std::lock_guard lock(state->mu);
        if (!state->err) state->callbacks.erase(it);  // after cancel the list was taken
      });
    }
  }
  fn();
  return std::make_unique<Registration>(nullptr);
}

}  // namespace lorvane
