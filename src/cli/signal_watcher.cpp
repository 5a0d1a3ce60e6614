#include "cli/signal_watcher.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace lorvane::cli {

SignalWatcher::SignalWatcher(std::function<void()> on_first_signal)
    : SignalWatcher(std::function<void(int)>([call = std::move(on_first_signal)](int) { call(); })) {}

SignalWatcher::SignalWatcher(std::function<void(int)> on_first_signal)
    : on_first_signal_(std::move(on_first_signal)) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  // Blocked before the watcher starts, so it and every later thread inherit
  // the mask and only sigwait ever sees these signals.
  pthread_sigmask(SIG_BLOCK, &signals_, &old_mask_);
  thread_ = std::thread([this] { Watch(); });
}

void SignalWatcher::Watch() {
  bool fired = false;
  for (;;) {
    int sig = 0;
    if (sigwait(&signals_, &sig) != 0) continue;
    if (stopping_.load()) return;
    if (!fired) {
      fired = true;
      on_first_signal_(sig);
    }
  }
}

SignalWatcher::~SignalWatcher() { Stop(); }

void SignalWatcher::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Wake the watcher with a signal aimed at its thread alone; it is blocked
  // there and taken by sigwait, so it only wakes the thread.
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGINT);
  thread_.join();
  // Signals that arrived while watching belong to this run and have had
  // their effect: drop them rather than leave them pending.
  const timespec zero{0, 0};
  while (sigtimedwait(&signals_, nullptr, &zero) > 0 || errno == EINTR) {
  }
}

void SignalWatcher::Release() {
  if (stopped_) return;
  Stop();
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
}

}  // namespace lorvane::cli
