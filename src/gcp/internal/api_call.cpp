/*
 * Sends one Google API request with credentials and retries it through RetryLoop: SendAuthorized
 * makes a single authorized exchange, and CallAPI wraps it, copying the request for each attempt
 * and turning any non-2xx status into an APIError.
 */
#include "gcp/internal/api_call.h"

#include "gcp/internal/api_error.h"

namespace lorvane::gcp {

Attempt SendAuthorized(const Context& ctx, http::Client& http, TokenSource* tokens, http::Request& req,
                       http::Response* reply) {
  if (Error e = Authorize(ctx, tokens, req)) return Attempt::Final(e);
  auto resp = http.Do(ctx, req);
  // A transport failure is returned unmarked, unlike the token failure above, so RetryLoop decides
  // whether to try again.
  if (!resp.ok()) return resp.error();
  *reply = std::move(resp).value();
  return {};
}

Result<http::Response> CallAPI(const Context& ctx, http::Client& http, TokenSource* tokens,
                               const http::Request& req, const RetryOptions& retry) {
  http::Response reply;
  Error failed = RetryLoop(ctx, retry, [&]() -> Attempt {
    http::Request sent = req;  // each attempt gets the credentials of its moment
    if (Attempt a = SendAuthorized(ctx, http, tokens, sent, &reply); a.failure()) return a;
    if (reply.status < 200 || reply.status >= 300) return APIError(reply);
    return {};
  });
  if (failed) return failed;
  return reply;
}

}  // namespace lorvane::gcp
