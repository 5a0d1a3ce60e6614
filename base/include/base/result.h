// Result<T>: a value or an error (clang 14 has no std::expected).
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace lorvane {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  Result(Error error) : error_(std::move(error)) { assert(error_ && "Result built from no error"); }

  // The one success test: true when this holds a value.
  bool ok() const noexcept { return !error_; }

  const Error& error() const noexcept { return error_; }
  // Drops the value and the error on purpose; each call site says why.
  void IgnoreError() const noexcept {}
  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace lorvane
