// Requests to Google's APIs with credentials, through the one retry helper.
// Internal to the gcp library.
#pragma once

#include "base/context.h"
#include "base/result.h"
#include "gcp/credentials.h"
#include "gcp/retry.h"
#include "http/client.h"

namespace lorvane::gcp {

// One request with credentials (none when `tokens` is null) into *reply.
// Failing to get an access token is final: the token source has retried
// already.
Attempt SendAuthorized(const Context& ctx, http::Client& http, TokenSource* tokens, http::Request& req,
                       http::Response* reply);

// One API call retried per `retry`; any answer but 2xx becomes an error
// carrying the service's message.
Result<http::Response> CallAPI(const Context& ctx, http::Client& http, TokenSource* tokens,
                               const http::Request& req, const RetryOptions& retry);

}  // namespace lorvane::gcp
