// Turns the first SIGINT or SIGTERM into a call (cancelling the run's
// context) instead of ending the process.
//
//   auto [ctx, cancel] = Context::WithCancel(Context::Background());
//   SignalWatcher watcher(cancel);   // from here on the signals only cancel
//   ...
//   watcher.Release();               // default behaviour again
//
// Construct it on the main thread before any other thread is started: the
// two signals are blocked in the constructing thread, every thread started
// after it inherits that mask, and a dedicated thread takes them with
// sigwait. A second signal has no further effect. Not copyable; one at a
// time per process.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace lorvane::cli {

class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_first_signal);
  // The same, told which signal arrived (SIGINT or SIGTERM). The call runs
  // on the watcher's own thread.
  explicit SignalWatcher(std::function<void(int signal)> on_first_signal);
  // Stops watching but keeps the two signals blocked in the constructing
  // thread: on the ways out that end the process at once (status 1), a late
  // signal must not turn that status into a death by signal.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // Stops watching, discards signals that arrived meanwhile and restores
  // the constructing thread's signal mask. Call it on that thread; later
  // calls do nothing.
  void Release();

 private:
  void Watch();
  void Stop();

  std::function<void(int)> on_first_signal_;
  sigset_t signals_;
  sigset_t old_mask_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  bool stopped_ = false;
};

}  // namespace lorvane::cli
