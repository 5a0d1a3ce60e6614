/*
 * Turns a failed Google API reply into an Error carrying an APIErrorDetail. The body is read as
 * the nested {"error":{...}} form or the flat OAuth form, and the text quotes the service's
 * message and reason, or else a bounded piece of the body. APIStatus and IsRetryableTransport read
 * such details back.
 */
#include "gcp/internal/api_error.h"

#include <simdjson.h>

namespace lorvane::gcp {

Error APIError(const http::Response& response) {
  auto detail = std::make_shared<APIErrorDetail>();
  detail->status = response.status;

  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::dom::object err;
  // Taken only when the body parses and "error" is an object; the reason comes from the first
  // errors[] entry that has one.
  if (!parser.parse(response.body).get(doc) && !doc["error"].get(err)) {
    std::string_view s;
    if (!err["message"].get(s)) detail->message = std::string(s);
    simdjson::dom::array errors;
    if (!err["errors"].get(errors)) {
      for (auto e : errors) {
        if (!e["reason"].get(s)) {
          detail->reason = std::string(s);
          break;
        }
      }
    }
    // OAuth endpoints answer {"error":"invalid_grant","error_description":".."}.
  } else if (!parser.parse(response.body).get(doc)) {
    std::string_view code, description;
    if (!doc["error"].get(code)) detail->reason = std::string(code);
    if (!doc["error_description"].get(description)) detail->message = std::string(description);
  }

  std::string text;
  if (!detail->message.empty() || !detail->reason.empty()) {
    text = Sprintf("googleapi: Error %d: %s", {detail->status, detail->message});
    if (!detail->reason.empty()) text += ", " + detail->reason;
  } else {
    // Not a JSON error: show a bounded piece of the body to help diagnosis.
    constexpr size_t kShown = 512;
    // substr keeps a shorter body whole, while a 2000-byte body shows only its first 512 bytes.
    std::string body = response.body.substr(0, kShown);
    text = Sprintf("googleapi: got HTTP response code %d with body: %s", {detail->status, body});
  }
  return Error::WithDetail(std::move(text), detail);
}

long APIStatus(const Error& err) {
  auto* d = err.As<APIErrorDetail>();
  // Gives 0 when err carries no APIErrorDetail.
  return d ? d->status : 0;
}

bool IsRetryableTransport(const Error& err) {
  auto* d = err.As<http::TransportErrorDetail>();
  return d && d->retryable;
}

}  // namespace lorvane::gcp
