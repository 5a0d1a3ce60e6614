// Errors answered by Google's JSON APIs, and which of them are worth
// retrying. Internal to the gcp library.
#pragma once

#include <string>

#include "base/error.h"
#include "http/client.h"

namespace lorvane::gcp {

// The parsed error reply: {"error":{"code":..,"message":..,"errors":[{"reason":..}]}}.
struct APIErrorDetail : ErrorDetail {
  long status = 0;
  std::string message;
  std::string reason;  // first errors[].reason, may be empty
};

// An error for a non-success reply, with the service's message in its text:
//   googleapi: Error 404: The specified bucket does not exist., notFound
Error APIError(const http::Response& response);

// The HTTP status of an API error anywhere in err's causes, or 0.
long APIStatus(const Error& err);

// A transport failure that is worth retrying (refused, reset, timeout).
bool IsRetryableTransport(const Error& err);

}  // namespace lorvane::gcp
