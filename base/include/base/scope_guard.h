// Runs a callable when the enclosing scope ends, on every return path, for
// functions that acquire several things in turn and must give back what
// they already hold when a later step fails. Dismiss() keeps what was
// acquired (the function succeeded and hands it on).
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
//   ScopeGuard end_timeout(cancel);
//
// Thread-safety: a guard belongs to the scope that made it.
#pragma once

#include <utility>

namespace lorvane {

template <class F>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(F on_exit) : on_exit_(std::move(on_exit)) {}
  ~ScopeGuard() {
    if (armed_) on_exit_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void Dismiss() noexcept { armed_ = false; }

 private:
  F on_exit_;
  bool armed_ = true;
};

}  // namespace lorvane
