// A minimal HTTP/1.1 server for the stand-in: plain POSIX sockets, one
// thread per connection, keep-alive, Content-Length bodies only (no chunked
// requests). Enough to speak to a real HTTP client over loopback, and able
// to misbehave on purpose (truncated bodies, stalls) for fault tests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace iris_rest {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Fault injection: send only this many body bytes after announcing the
  // full Content-Length, then close the connection.
  std::optional<size_t> truncate_at;
  // Fault injection: send nothing and hold the connection until the client
  // gives up (or a long safety limit passes).
  bool stall = false;
};

using Handler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {}

  // Binds and listens; port 0 picks a free port. Returns the bound port, or
  // -1 with errno set.
  int Listen(const std::string& address, int port);
  // Accepts connections forever, one detached thread each.
  void Serve();

 private:
  void ServeConnection(int fd);

  Handler handler_;
  int listen_fd_ = -1;
};

}  // namespace iris_rest
