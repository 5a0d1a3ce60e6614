/*
 * Builds errors that carry an SQLError detail, so callers can recover the server's code and
 * message from them.
 */
#include "quorvex/sql_error.h"

#include <memory>

namespace quorvex {

std::string SQLError::Error() const {
  return lorvane::Sprintf("Error Code: %d, Message: %s", {static_cast<int>(SQLCode), Message});
}

lorvane::Error NewSQLError(int16_t code, std::string message) {
  auto detail = std::make_shared<const SQLError>(code, std::move(message));
  // The error's text is the detail's own formatted string, so both say the same.
  std::string text = detail->Error();
  return lorvane::Error::WithDetail(std::move(text), std::move(detail));
}

}  // namespace quorvex
