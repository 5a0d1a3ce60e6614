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

  int16_t SQLCode;
  std::string Message;

  // "Error Code: <code>, Message: <message>"
  std::string Error() const;
};

// An error whose text is SQLError::Error() and whose detail is the SQLError.
lorvane::Error NewSQLError(int16_t code, std::string message);

}  // namespace quorvex
