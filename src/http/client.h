// A small HTTP client on libcurl, shared by the REST exporter and the
// Google Cloud clients.
//
// Thread-safety: one Client is shared by all tasks; Do() may be called from
// any number of threads at once. Idle connections are reused between
// requests (a pool of easy handles, each keeping its own connections).
// Call http::GlobalInit() once in main() before any thread starts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace lorvane::http {

// curl_global_init; safe to call more than once.
void GlobalInit();

using Headers = std::vector<std::pair<std::string, std::string>>;

struct BasicAuth {
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";  // GET, POST, PUT, DELETE...
  std::string url;
  Headers headers;
  // The request body; sent with an exact Content-Length (never chunked).
  // Not owned: it must outlive Do().
  std::string_view body;
  std::optional<BasicAuth> basic_auth;
  // Redirects (301, 302, 303, 307, 308) are followed only when
  // max_redirects > 0, and only where they keep the request whole: to the
  // same origin (scheme, host and port), and for a method other than GET
  // and HEAD only by 307 or 308, which repeat it with its body. Any other
  // redirect fails the request with an error naming it, so the body and the
  // credentials go nowhere but to the origin the caller chose, https is
  // never given up, and no answer to a request other than the one asked is
  // returned.
  int max_redirects = 0;
  // Limit for the whole exchange, reading of the body included; 0 = none.
  std::chrono::milliseconds timeout{0};
  // Limit for the TCP connect (and a TLS handshake), whatever `timeout`
  // and the context's deadline allow: a host that drops SYN packets must
  // not hold a request for the kernel's minutes.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // For https:// addresses: the CA certificates (PEM file) the server's
  // certificate must chain to; empty = the system's CA store. The
  // certificate and the host name are always verified.
  std::string ca_file;
  // A response body longer than this ends the transfer with an error;
  // 0 = no limit (memory still running out ends it the same way).
  size_t max_body_bytes = 0;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, names as sent
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Detail attached to transport errors, so callers can decide about retries
// (a dropped connection or a timeout is worth retrying, a bad URL is not).
struct TransportErrorDetail : ErrorDetail {
  int curl_code = 0;
  bool retryable = false;
  // When the failure came while the body was being read: the response's
  // status and the part of its body that arrived (0 and empty otherwise).
  long status = 0;
  std::string partial_body;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Performs the request. The context aborts a transfer in progress: the
  // error then wraps kCanceled or kDeadlineExceeded. Any HTTP status is a
  // Response, not an error; transport failures (refused, reset, timeout,
  // too many redirects, malformed URL) are errors.
  Result<Response> Do(const Context& ctx, const Request& request);

 private:
  // One exchange with `url`; `*redirect` receives where a redirect answer
  // points (absolute), when it does.
  Result<Response> Perform(const Context& ctx, const Request& request, const std::string& url,
                           std::string* redirect);

  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// Checks a URL built around a configured host as the transfer would read
// it, with libcurl's own URL parser: fails with "parse <url>: <libcurl's
// reason>" when it refuses the URL (a bad IPv6 literal, a character no
// host name may hold, a bad port), "parse <url>: invalid URL escape "%zz""
// when an escape in the host cannot be decoded, or "parse <url>: invalid
// character "/" in host name" when a "/", "?", "#" or "@" in `host` made
// the parser read another host.
Error CheckURL(std::string_view url, std::string_view host);

// RFC 3986 percent-encoding: every byte but ALPHA / DIGIT / "-" / "." / "_" / "~".
std::string PercentEncode(std::string_view s);

}  // namespace lorvane::http
