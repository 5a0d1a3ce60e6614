#include "http/client.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "tools/loopback_http/http_server.h"
#include "tools/loopback_http/syn_dropping_listener.h"
#include "tools/loopback_http/test_pki.h"

namespace lorvane::http {
namespace {

using lorvane::testing::HeadAction;
using lorvane::testing::HttpRequest;
using lorvane::testing::HttpResponse;
using lorvane::testing::HttpServer;

// Records every request and answers with a fixed reply.
struct Recorder {
  std::mutex mu;
  std::vector<HttpRequest> seen;
  HttpServer::Handler Reply(const HttpResponse& reply) {
    return [this, reply](const HttpRequest& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
      return reply;
    };
  }
};

std::string Url(const HttpServer& s, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

TEST(HttpClient, SendsMethodHeadersAndExactBodyAndCapturesResponse) {
  Recorder rec;
  HttpServer server(rec.Reply({201, {{"X-Answer", "42"}, {"Location", "/next"}}, "created"}));
  ASSERT_GT(server.Start(0), 0);
  Client client;

  std::string big(3 << 20, 'x');  // large enough that libcurl would ask for 100-continue
  struct Case {
    std::string method;
    std::string_view body;
    std::string content_length;  // "" = absent
  } cases[] = {
      {"GET", "", ""},    {"POST", "{\"a\":1}", "7"},
      {"PUT", "", "0"},   {"PUT", big, std::to_string(big.size())},
      {"DELETE", "", ""},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.url = Url(server, "/p/a%2Fb?x=1");
    req.headers = {{"X-Test", "yes"}};
    req.body = c.body;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << c.method << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, "created");
    EXPECT_EQ(resp->Header("x-answer").value_or(""), "42");
    EXPECT_EQ(resp->Header("LOCATION").value_or(""), "/next");

    std::lock_guard lock(rec.mu);
    const HttpRequest& got = rec.seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.path, "/p/a/b");
    EXPECT_EQ(got.Query("x").value_or(""), "1");
    EXPECT_EQ(got.Header("X-Test").value_or(""), "yes");
    EXPECT_EQ(got.Header("Content-Length").value_or(""), c.content_length) << c.method;
    EXPECT_FALSE(got.Header("Transfer-Encoding")) << c.method;
    EXPECT_FALSE(got.Header("Expect")) << c.method;
    EXPECT_FALSE(got.Header("Content-Type")) << c.method;  // no form type slipped in
    EXPECT_EQ(got.body.size(), c.body.size());
    EXPECT_TRUE(got.body == c.body);
  }
  // Every request went over the same kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, BasicAuth) {
  Recorder rec;
  HttpServer server(rec.Reply({200, {}, ""}));
  ASSERT_GT(server.Start(0), 0);
  Client client;
  Request req;
  req.url = Url(server, "/");
  req.basic_auth = BasicAuth{"user", "p:w"};
  ASSERT_TRUE(client.Do(Context::Background(), req).ok());
  EXPECT_EQ(rec.seen.at(0).Header("Authorization").value_or(""), "Basic dXNlcjpwOnc=");
}

TEST(HttpClient, RedirectsOnlyWhenAskedAndBounded) {
  HttpServer server([](const HttpRequest& r) -> HttpResponse {
    if (r.path == "/loop") return {302, {{"Location", "/loop"}}, ""};
    if (r.path == "/moved") return {302, {{"Location", "/final"}}, ""};
    if (r.path == "/ftp") return {302, {{"Location", "ftp://127.0.0.1:1/x"}}, ""};
    return {200, {}, "final:" + r.path};
  });
  ASSERT_GT(server.Start(0), 0);
  Client client;

  Request req;
  req.url = Url(server, "/moved");
  auto not_followed = client.Do(Context::Background(), req);
  ASSERT_TRUE(not_followed.ok());
  EXPECT_EQ(not_followed->status, 302);

  req.max_redirects = 3;
  auto followed = client.Do(Context::Background(), req);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "final:/final");
  EXPECT_FALSE(followed->Header("Location"));  // headers of the final response only

  req.url = Url(server, "/loop");
  auto loop = client.Do(Context::Background(), req);
  ASSERT_FALSE(loop.ok());
  EXPECT_NE(loop.error().message().find("too many redirects"), std::string::npos) << loop.error().message();

  // A redirect leads to HTTP or HTTPS only: the server cannot send the
  // client to another protocol.
  req.url = Url(server, "/ftp");
  auto ftp = client.Do(Context::Background(), req);
  ASSERT_FALSE(ftp.ok());
  const auto* detail = ftp.error().As<TransportErrorDetail>();
  ASSERT_NE(detail, nullptr) << ftp.error().message();
  EXPECT_EQ(detail->curl_code, CURLE_UNSUPPORTED_PROTOCOL) << ftp.error().message();
}

// A followed redirect repeats the request whole (method, body, credentials)
// and only within the origin the caller chose; every other redirect fails
// the request with its status and target named, and nothing reaches another
// origin.
TEST(HttpClient, RedirectsStayInTheOriginAndKeepTheRequestWhole) {
  Recorder elsewhere;
  HttpServer other(elsewhere.Reply({200, {}, "from another origin"}));
  ASSERT_GT(other.Start(0), 0);
  const std::string other_url = Url(other, "/echo");
  Recorder rec;
  HttpServer server([&](const HttpRequest& r) -> HttpResponse {
    {
      std::lock_guard lock(rec.mu);
      rec.seen.push_back(r);
    }
    if (r.path == "/echo")
      return {200, {}, r.method + " " + r.body + " " + r.Header("Authorization").value_or("")};
    if (r.path == "/away") return {307, {{"Location", other_url}}, ""};
    return {std::stoi(r.path.substr(1)), {{"Location", "/echo"}}, ""};  // "/301": 301 to /echo
  });
  ASSERT_GT(server.Start(0), 0);
  const std::string echo = Url(server, "/echo");
  Client client;

  struct Case {
    std::string method, path;
    std::string answer;  // the body answered, or the error's reason
  } cases[] = {
      {"POST", "/307", "POST {\"q\":1} Basic dTpwdw=="},
      {"POST", "/308", "POST {\"q\":1} Basic dTpwdw=="},
      {"GET", "/301", "GET  Basic dTpwdw=="},
      {"GET", "/303", "GET  Basic dTpwdw=="},
      {"POST", "/301", "redirect 301 to \"" + echo + "\" refused: it would repeat the POST as a GET"},
      {"POST", "/302", "redirect 302 to \"" + echo + "\" refused: it would repeat the POST as a GET"},
      {"POST", "/303", "redirect 303 to \"" + echo + "\" refused: it would repeat the POST as a GET"},
      {"POST", "/away",
       "redirect 307 to \"" + other_url + "\" refused: it leaves the origin " + Url(server, "")},
      {"GET", "/away",
       "redirect 307 to \"" + other_url + "\" refused: it leaves the origin " + Url(server, "")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.path);
    Request req;
    req.method = k.method;
    req.url = Url(server, k.path);
    req.body = k.method == "POST" ? "{\"q\":1}" : "";
    req.basic_auth = BasicAuth{"u", "pw"};
    req.max_redirects = 10;
    auto got = client.Do(Context::Background(), req);
    if (got.ok()) {
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, k.answer);
    } else {
      EXPECT_EQ(got.error().message(), k.method + " \"" + req.url + "\": " + k.answer);
    }
  }
  EXPECT_TRUE(elsewhere.seen.empty());
}

// With https, a redirect that gives it up, or goes to another host, is
// refused before anything is sent there.
TEST(HttpClient, HttpsRedirectsNeverLeaveHttps) {
  const lorvane::testing::TestPKI pki = lorvane::testing::MakeTestPKI({"127.0.0.1", "localhost"});
  Recorder plain;
  HttpServer clear(plain.Reply({200, {}, "rows in clear"}));
  ASSERT_GT(clear.Start(0), 0);
  std::string tls_base;
  HttpServer server([&](const HttpRequest& r) -> HttpResponse {
    if (r.path == "/clear") return {307, {{"Location", Url(clear, "/query")}}, ""};
    if (r.path == "/host") return {308, {{"Location", "https://localhost:" + tls_base + "/rows"}}, ""};
    if (r.path == "/same") return {307, {{"Location", "https://127.0.0.1:" + tls_base + "/rows"}}, ""};
    return {200, {}, "rows"};
  });
  ASSERT_TRUE(server.UseTLS(pki.cert_pem, pki.key_pem));
  ASSERT_GT(server.Start(0), 0);
  tls_base = std::to_string(server.port());
  char dir_template[] = "/tmp/lorvane-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string ca = std::string(dir_template) + "/ca.pem";
  FILE* f = std::fopen(ca.c_str(), "w");
  std::fwrite(pki.ca_pem.data(), 1, pki.ca_pem.size(), f);
  std::fclose(f);

  Client client;
  Request req;
  req.method = "POST";
  req.body = "{\"query\":\"SELECT * FROM T\"}";
  req.basic_auth = BasicAuth{"u", "secret"};
  req.max_redirects = 10;
  req.ca_file = ca;
  const std::string base = "https://127.0.0.1:" + tls_base;
  req.url = base + "/same";
  auto same = client.Do(Context::Background(), req);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_EQ(same->body, "rows");

  req.url = base + "/clear";
  auto to_clear = client.Do(Context::Background(), req);
  ASSERT_FALSE(to_clear.ok());
  EXPECT_EQ(to_clear.error().message(), "POST \"" + req.url + "\": redirect 307 to \"" +
                                            Url(clear, "/query") + "\" refused: it leaves https");
  req.url = base + "/host";
  auto to_host = client.Do(Context::Background(), req);
  ASSERT_FALSE(to_host.ok());
  EXPECT_EQ(to_host.error().message(), "POST \"" + req.url + "\": redirect 308 to \"https://localhost:" +
                                           tls_base + "/rows\" refused: it leaves the origin " + base);
  EXPECT_TRUE(plain.seen.empty()) << "nothing sent in clear";
  std::remove(ca.c_str());
  ::rmdir(dir_template);
}

TEST(HttpClient, TransportErrorsCarryRetryability) {
  // A port that was just free: nothing listens there.
  int dead_port;
  {
    HttpServer s([](const HttpRequest&) { return HttpResponse{}; });
    dead_port = s.Start(0);
  }
  HttpServer dropper([](const HttpRequest&) { return HttpResponse{}; },
                     [](const HttpRequest&) {
                       HeadAction drop;
                       drop.drop_after_body_bytes = 10;
                       return drop;
                     });
  ASSERT_GT(dropper.Start(0), 0);

  Client client;
  std::string body(1000, 'b');
  struct Case {
    std::string url;
    bool retryable;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(dead_port) + "/", true},  // refused
      {Url(dropper, "/"), true},                                      // dropped mid-body
      {"notascheme://x/", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = "PUT";
    req.url = c.url;
    req.body = body;
    auto resp = client.Do(Context::Background(), req);
    ASSERT_FALSE(resp.ok()) << c.url;
    auto* detail = resp.error().As<TransportErrorDetail>();
    ASSERT_NE(detail, nullptr) << resp.error().message();
    EXPECT_EQ(detail->retryable, c.retryable) << c.url << ": " << resp.error().message();
  }
}

// A server whose handler blocks until released, to observe a transfer in
// progress without relying on timing.
struct Stalled {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  HttpServer server{[this](const HttpRequest&) {
    entered.set_value();
    released.wait();
    return HttpResponse{200, {}, "late"};
  }};
  ~Stalled() {
    release.set_value();
    server.Stop();
  }
};

TEST(HttpClient, ContextCancellationAbortsTransferInProgress) {
  Stalled stalled;
  ASSERT_GT(stalled.server.Start(0), 0);
  Client client;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&, cancel = cancel] {
    stalled.entered.get_future().wait();
    cancel();
  });
  Request req;
  req.url = Url(stalled.server, "/slow");
  auto resp = client.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kCanceled)) << resp.error().message();
}

TEST(HttpClient, RequestTimeoutIsRetryableTransportError) {
  Stalled stalled;
  ASSERT_GT(stalled.server.Start(0), 0);
  Client client;
  Request req;
  req.url = Url(stalled.server, "/slow");
  req.timeout = std::chrono::milliseconds(200);
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  auto* detail = resp.error().As<TransportErrorDetail>();
  ASSERT_NE(detail, nullptr) << resp.error().message();
  EXPECT_TRUE(detail->retryable);
}

// A host that never completes the TCP connect is given up after the
// connect timeout (30 s unless the request says otherwise), however long
// the whole exchange may take; the context still ends it sooner.
TEST(HttpClient, ConnectTimeoutEndsAConnectThatNeverCompletes) {
  EXPECT_EQ(Request{}.connect_timeout, std::chrono::seconds(30));
  lorvane::testing::SynDroppingListener host;
  ASSERT_TRUE(host.ok());
  Client c;
  Request req;
  req.url = "http://" + host.address() + "/x";
  req.connect_timeout = std::chrono::milliseconds(200);
  auto r = c.Do(Context::Background(), req);
  ASSERT_FALSE(r.ok());
  const auto* d = r.error().As<TransportErrorDetail>();
  ASSERT_NE(d, nullptr) << r.error().message();
  EXPECT_EQ(d->curl_code, CURLE_OPERATION_TIMEDOUT) << r.error().message();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  req.connect_timeout = std::chrono::seconds(30);
  auto cancelled = c.Do(ctx, req);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(kCanceled)) << cancelled.error().message();
}

TEST(HttpClient, AlreadyCancelledContextSendsNothing) {
  Recorder rec;
  HttpServer server(rec.Reply({200, {}, ""}));
  ASSERT_GT(server.Start(0), 0);
  Client client;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  Request req;
  req.url = Url(server, "/");
  auto resp = client.Do(ctx, req);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(kCanceled));
  EXPECT_TRUE(rec.seen.empty());
}

TEST(HttpClient, ErrorTextHidesQueryAndUserInfo) {
  Client client;
  Request req;
  req.url = "http://user:secret@127.0.0.1:1/path?token=secret";
  auto resp = client.Do(Context::Background(), req);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().find("secret"), std::string::npos) << resp.error().message();
}

TEST(HttpClient, ConcurrentCallsShareOneClient) {
  HttpServer server([](const HttpRequest& r) { return HttpResponse{200, {}, r.path}; });
  ASSERT_GT(server.Start(0), 0);
  Client client;
  std::vector<std::thread> threads;
  threads.reserve(6);
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Request req;
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        req.url = Url(server, path);
        auto resp = client.Do(Context::Background(), req);
        if (resp.ok() && resp->body == path) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 150);
  EXPECT_LE(server.connections(), 6 + 1);  // handles, and their connections, are reused
}

TEST(HttpClient, BodyOverTheLimitEndsTheRequest) {
  Recorder rec;
  HttpServer server(rec.Reply({200, {}, std::string(100000, 'x')}));
  ASSERT_GT(server.Start(0), 0);
  Client client;
  Request req;
  req.url = Url(server, "/big");
  req.max_body_bytes = 100000;
  auto fits = client.Do(Context::Background(), req);
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 100000u);

  req.max_body_bytes = 99999;
  auto over = client.Do(Context::Background(), req);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "GET \"" + req.url + "\": response body is larger than 99999 bytes");
}

// HTTPS verifies the server's certificate and host name: against the
// request's CA file when it names one, else the system's store (which
// knows nothing of a CA made in the test).
TEST(HttpClient, HttpsVerifiesTheCertificateAndTheHostName) {
  const lorvane::testing::TestPKI pki = lorvane::testing::MakeTestPKI({"127.0.0.1"});
  const lorvane::testing::TestPKI stranger = lorvane::testing::MakeTestPKI({"127.0.0.1"});
  ASSERT_FALSE(pki.cert_pem.empty());
  HttpServer server([](const HttpRequest&) { return HttpResponse{200, {}, "secret rows"}; });
  ASSERT_TRUE(server.UseTLS(pki.cert_pem, pki.key_pem));
  ASSERT_GT(server.Start(0), 0);
  char dir_template[] = "/tmp/lorvane-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto write = [&](const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
  };
  const std::string trusted = write("ca.pem", pki.ca_pem), other = write("other.pem", stranger.ca_pem);

  Client c;
  Request req;
  req.ca_file = trusted;
  req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/rows";
  auto r = c.Do(Context::Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "secret rows");

  struct Case {
    const char* name;
    std::string ca_file, host, reason;
  } refused[] = {
      {"system store", "", "127.0.0.1", "SSL certificate problem: unable to get local issuer certificate"},
      {"another CA", other, "127.0.0.1", "SSL certificate problem: unable to get local issuer certificate"},
      {"another host name", trusted, "localhost",
       "SSL: no alternative certificate subject name matches target host name 'localhost'"},
  };
  for (const Case& k : refused) {
    req.ca_file = k.ca_file;
    req.url = "https://" + k.host + ":" + std::to_string(server.port()) + "/rows";
    auto bad = c.Do(Context::Background(), req);
    ASSERT_FALSE(bad.ok()) << k.name;
    EXPECT_NE(bad.error().message().find(k.reason), std::string::npos)
        << k.name << ": " << bad.error().message();
  }
  std::remove(trusted.c_str());
  std::remove(other.c_str());
  ::rmdir(dir.c_str());
}

TEST(HttpClient, CheckURLReadsTheHostAsTheTransferWould) {
  auto check = [](const std::string& host) { return CheckURL("http://" + host + ":80/p", host); };
  for (const char* ok : {"db1.example", "127.0.0.1", "[::1]", "[fe80::1%25eth0]", "b%C3%BCcher.de"})
    EXPECT_FALSE(check(ok)) << ok << ": " << check(ok).message();
  struct Case {
    const char* host;
    const char* why;
  } refused[] = {
      {"[::1", "bad IPv6 address"},
      {"a%zz", "invalid URL escape \"%zz\""},
      {"a b", "bad hostname"},
      {"a%20b", "bad hostname"},
      {"evil/x?y=", "invalid character \"/\" in host name"},
      {"u@evil", "invalid character \"@\" in host name"},
      {"", "no host part in the URL"},
  };
  for (const Case& c : refused)
    EXPECT_EQ(check(c.host).message(), "parse \"http://" + std::string(c.host) + ":80/p\": " + c.why);
}

TEST(HttpClient, PercentEncode) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"staging/SQLUser.Orders/data.json.gz", "staging%2FSQLUser.Orders%2Fdata.json.gz"},
      {"a b+c&d=e?", "a%20b%2Bc%26d%3De%3F"},
      {"\xc3\xa9\xff", "%C3%A9%FF"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace lorvane::http
