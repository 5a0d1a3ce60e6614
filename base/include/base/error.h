// Error values: failures travel upward as values, never by unwinding.
//
// An Error is a cheap, immutable, shareable handle. A default-constructed
// Error means "no error"; anything else carries a message, optional causes
// and an optional typed detail. Wrapping with Errorf("... %w", cause) keeps
// the cause whole, so callers can ask Is(err, kCanceled) or
// err.As<SQLErrorDetail>() however deep it sits.
//
// An Error must be looked at: the type is [[nodiscard]], so a dropped one is
// a compile error under -Werror=unused-result. Where dropping it is right (a
// release on a path that already failed), say so with IgnoreError() and a
// comment. The failure test is one: `if (err)` is true when there is one.
//
// Thread-safety: an Error may be copied and read from any number of threads.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lorvane {

// Base of typed error details (an SQL error code, an HTTP status...).
// Find one with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;  // no error

  // A fresh error with the given text and no cause.
  static Error New(std::string message);
  // A fresh error whose text is `message` and that carries a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail);
  // Keeps both errors: the text is a's text, a line feed, then b's text.
  // Either may be empty (no error); joining two empties gives no error.
  static Error Join(const Error& a, const Error& b);
  // An error with a given text whose causes are `causes` (used by Errorf).
  static Error Wrapped(std::string message, std::vector<Error> causes);

  // True when this holds a failure.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // Drops the error on purpose; each call site says why in a comment.
  void IgnoreError() const noexcept {}

  // The full text; empty for no error.
  const std::string& message() const noexcept;
  // The first cause, or no error.
  Error cause() const;
  const std::vector<Error>& causes() const noexcept;

  // True when this error, or any error in its cause tree, is `target`
  // (identity of the error value, as for sentinels like kCanceled).
  bool Is(const Error& target) const noexcept;

  // The first detail of type T found in this error or its cause tree.
  template <class T>
  const T* As() const noexcept {
    if (!rep_) return nullptr;
    if (auto* d = dynamic_cast<const T*>(rep_->detail.get())) return d;
    for (const Error& c : rep_->causes)
      if (auto* d = c.template As<T>()) return d;
    return nullptr;
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

inline bool Is(const Error& err, const Error& target) noexcept { return err.Is(target); }

// One argument of Errorf/Sprintf.
class FormatArg {
 public:
  FormatArg(std::string_view s) : v_(s) {}
  FormatArg(const std::string& s) : v_(std::string_view(s)) {}
  FormatArg(const char* s) : v_(std::string_view(s)) {}
  FormatArg(bool b) : v_(b) {}
  FormatArg(int v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(long v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(long long v) : v_(static_cast<int64_t>(v)) {}
  FormatArg(unsigned v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  FormatArg(double v) : v_(v) {}
  FormatArg(const Error& e) : v_(&e) {}

  using Value = std::variant<std::string_view, bool, int64_t, uint64_t, double, const Error*>;
  const Value& value() const noexcept { return v_; }

 private:
  Value v_;
};

// printf-like formatting with the verbs the system's messages use:
//   %s text, %d integer, %v default rendering, %q quoted text, %% a percent
//   sign, and in Errorf %w: the error's text, which also becomes a cause.
// A verb without an argument renders as %!v(MISSING), like Go's fmt does,
// so a mistake shows up in the text instead of crashing.
std::string Sprintf(std::string_view format, std::initializer_list<FormatArg> args);
Error Errorf(std::string_view format, std::initializer_list<FormatArg> args);

// Go's strconv.Quote: double quotes, backslash escapes for quotes,
// backslashes, control and non-printable characters, \xNN for invalid bytes.
std::string Quote(std::string_view s);

}  // namespace lorvane
