// SQLError: an error the database reported for a statement, with its SQLCODE.
//
// It travels inside a lorvane::Error as a typed detail, so a caller finds it
// however deeply it was wrapped:
//
//   if (const auto* sql = err.As<quorvex::SQLError>()) use(sql->SQLCode);
//
// Immutable once built; may be shared between threads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quorvex {

struct SQLError : lorvane::ErrorDetail {
  SQLError(int16_t code, std::string message) : SQLCode(code), Message(std::move(message)) {}

  // The protocol's own names for an SQL error's parts.
  int16_t SQLCode;      // NOLINT(readability-identifier-naming)
  std::string Message;  // NOLINT(readability-identifier-naming)

  // "Error Code: <code>, Message: <message>"
  std::string Error() const;
};

// An error whose text is SQLError::Error() and whose detail is the SQLError.
lorvane::Error NewSQLError(int16_t code, std::string message);

}  // namespace quorvex
