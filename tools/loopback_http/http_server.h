// A minimal HTTP/1.1 server for loopback test doubles (the stand-ins and
// tests): plain POSIX sockets, one thread per connection, keep-alive,
// Content-Length and chunked request bodies, and faults on purpose (drop a
// request part-way, truncate or stall a response). Not for production use;
// it trusts its peer.
//
// Usage:
//   HttpServer server([](const HttpRequest& r) { return HttpResponse{200, {}, "ok"}; });
//   int port = server.Start(0);   // 127.0.0.1, port 0 = any free port
//   ...
//   server.Stop();                // also done by the destructor
//
// The handler is called from connection threads, possibly at the same time.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace lorvane::testing {

struct HttpRequest {
  std::string method;
  std::string target;                                      // path and query as sent
  std::string path;                                        // percent-decoded path
  std::vector<std::pair<std::string, std::string>> query;  // decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const;
  std::optional<std::string> Query(std::string_view name) const;
};

struct HttpResponse {
  // Lets callers write {status, headers, body[, close]} and leave the
  // fault fields at their defaults.
  HttpResponse(int status_code = 200, std::vector<std::pair<std::string, std::string>> response_headers = {},
               std::string response_body = {}, bool close_connection = false)
      : status(status_code),
        headers(std::move(response_headers)),
        body(std::move(response_body)),
        close(close_connection) {}

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool close = false;  // close the connection after this response
  // Fault: send only this many body bytes after announcing the full
  // Content-Length, then close the connection.
  std::optional<size_t> truncate_at;
  // Fault: send nothing and hold the connection until the client gives up
  // (or the server stops, or a long safety limit passes).
  bool stall = false;
};

// What to do once a request's head has been read, before its body.
struct HeadAction {
  // Read this many body bytes, then drop the connection without answering.
  std::optional<size_t> drop_after_body_bytes;
  // Receives the body bytes read before the drop.
  std::function<void(std::string_view partial)> on_drop;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  using HeadHook = std::function<HeadAction(const HttpRequest& head)>;

  explicit HttpServer(Handler handler, HeadHook on_head = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves HTTPS with this certificate and private key (PEM texts) instead
  // of plain HTTP; call before Start. False when they do not load or match.
  bool UseTLS(const std::string& cert_pem, const std::string& key_pem);

  // Listens on address:port (an IPv4 address; port 0 = any free port) and
  // serves from a thread of its own. Returns the bound port, or -1 with
  // errno set.
  int Start(int port, const std::string& address = "127.0.0.1");
  void Stop();
  int port() const { return port_; }
  // Connections accepted so far (to check keep-alive in tests).
  int connections() const { return connections_.load(); }

  class Link;

 private:
  void AcceptLoop();
  void Serve(int fd);
  void Exchange(Link& link);

  Handler handler_;
  HeadHook on_head_;
  ssl_ctx_st* tls_ = nullptr;  // SSL_CTX when serving HTTPS
  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::list<Worker> workers_;
  std::vector<int> open_fds_;
};

// '+' is a space only in form-encoded text (queries, form bodies).
std::string PercentDecode(std::string_view s, bool plus_is_space = false);
std::string_view StatusText(int status);

}  // namespace lorvane::testing
