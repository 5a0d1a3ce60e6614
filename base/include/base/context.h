// Cancellation context: cancellation plus an optional deadline, passed to
// every long operation. Derived contexts end when their parent ends.
//
// Thread-safety: a Context is a shared handle; any thread may query it,
// wait on it or cancel it at any time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace lorvane {

// Sentinel errors; test with Is(err, kCanceled).
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context Background();

  // A child that ends when `cancel()` is called or the parent ends.
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline` (or the parent's, if earlier).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                                Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                               Clock::duration timeout);

  // No error while the context is live; kCanceled or kDeadlineExceeded after.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `timeout` passes; returns Err().
  // Used by backoff sleeps so that a cancelled run stops waiting at once.
  Error WaitFor(Clock::duration timeout) const;
  // Blocks until the context ends (forever for Background()).
  Error Wait() const;

  // Registers `fn` to run once, on the cancelling thread, when the context
  // is cancelled (not when a deadline merely passes unobserved). Runs at
  // once if already cancelled. Keep the returned handle alive for as long as
  // the callback may run: destroying it unregisters the callback.
  class Registration {
   public:
    explicit Registration(std::function<void()> release) : release_(std::move(release)) {}
    ~Registration() {
      if (release_) release_();
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    std::function<void()> release_;
  };
  [[nodiscard]] std::unique_ptr<Registration> OnCancel(std::function<void()> fn) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace lorvane
