// iris_rest_standin: a loopback stand-in for the database's HTTP query
// interface, serving tables from a JSON fixture file.
//
//   iris_rest_standin --fixtures demo_tables.json [--port 0] [--bind 127.0.0.1]
//                     [--user U --password P] [--ping-status N] [--verbose]
//                     [--tls-cert cert.pem --tls-key key.pem]
//
// The first line on standard output is the port it listens on. It answers
//   GET  /api/atelier/                                  (server information)
//   POST /api/atelier/v1/<namespace>/action/query       {"query":"SELECT * FROM <table>"}
//                                                       (with " WHERE 1=0": no rows)
// and checks HTTP basic authentication when --user is given; with
// --tls-cert and --tls-key it serves HTTPS with that certificate.
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>

#include "fixtures.h"
#include "tools/loopback_http/http_server.h"

namespace iris_rest {

using lorvane::testing::HttpRequest;
using lorvane::testing::HttpResponse;
using lorvane::testing::HttpServer;

namespace {

// Command-line settings. auth turns on when --user is given, and an empty tls_cert means plain
// HTTP.
struct Options {
  std::string bind = "127.0.0.1";
  int port = 0;
  std::string fixtures;
  std::string user, password;
  bool auth = false;
  int ping_status = 200;
  bool verbose = false;
  std::string tls_cert, tls_key;  // PEM files: serve HTTPS
};

// A file that cannot be opened yields an empty string, and UseTLS then fails to read a certificate
// from it.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::string_view kQueryPrefix = "/api/atelier/v1/";
constexpr std::string_view kQuerySuffix = "/action/query";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict: any '%' not followed by two hex digits rejects the whole string, and '+' is kept
// literally. Example: "US%45R" decodes to "USER", while "US%4" gives nullopt.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 or more are pending, stopping at the
// first '='. Example: "YTpi" (24 bits) yields the three bytes "a:b". Any character outside the
// alphabet, whitespace included, gives nullopt.
std::optional<std::string> Base64Decode(std::string_view s) {
  static const std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Consumes a keyword (any case) followed by at least one space.
bool Keyword(std::string_view& s, std::string_view word) {
  // The text must be longer than the word so a separating space can follow. The word must be given
  // upper case, since only s is folded.
  if (s.size() <= word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != word[i]) return false;
  if (!std::isspace(static_cast<unsigned char>(s[word.size()]))) return false;
  // Leaves s at the next token, with all whitespace after the keyword removed.
  s = TrimSpace(s.substr(word.size()));
  return true;
}

// The table of "SELECT * FROM <table>" or "SELECT <columns> FROM <table>"
// (the rows as they are), or nothing for any other statement. A trailing " WHERE 1=0" makes it a probe: no rows;
// another condition is not evaluated.
std::optional<std::string> TableOf(std::string_view sql, bool* probe) {
  sql = TrimSpace(sql);
  if (!Keyword(sql, "SELECT")) return std::nullopt;
  if (sql.empty()) return std::nullopt;
  if (sql[0] == '*') {
    sql = TrimSpace(sql.substr(1));
  } else {
    // A column list: served like *, the rows as they are.
    std::string folded(sql);
    for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The column list is skipped unchecked up to the first " FROM " with single spaces. For
    // example, "SELECT a, b FROM T" leaves "FROM T" for the Keyword step.
    const size_t from = folded.find(" FROM ");
    if (from == std::string::npos) return std::nullopt;
    sql = TrimSpace(sql.substr(from));
  }
  if (!Keyword(sql, "FROM")) return std::nullopt;
  if (sql.empty()) return std::nullopt;
  constexpr std::string_view kProbe = " WHERE 1=0";
  *probe = sql.size() > kProbe.size() && sql.substr(sql.size() - kProbe.size()) == kProbe;
  if (*probe) sql.remove_suffix(kProbe.size());
  // Any other condition is served like none: the fixture's rows as they are.
  std::string folded(sql);
  for (char& c : folded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The search runs on a folded copy so any case of WHERE is found, but the cut is made on the
  // original text, so the table name keeps its case.
  if (const size_t where = folded.find(" WHERE "); where != std::string::npos) sql = sql.substr(0, where);
  return std::string(sql);
}

// Every reply built here is labelled as UTF-8 JSON, including empty 307 and 401 bodies.
HttpResponse Json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::move(body);
  return r;
}

// Shapes an error like the query interface's own: the text appears in status.errors and again as
// the summary, with an empty result object.
HttpResponse IrisError(int status, int code, const std::string& text) {
  const std::string err = "{\"error\":" + JSONQuote(text) + ",\"code\":" + std::to_string(code) +
                          ",\"domain\":\"%ObjectErrors\",\"id\":\"GeneralError\",\"params\":[]}";
  return Json(status, "{\"status\":{\"errors\":[" + err + "],\"summary\":" + JSONQuote(text) +
                          "},\"console\":[],\"result\":{}}");
}

class Service {
 public:
  // Built once before the server starts. opts_ and fx_ are const, so handler threads only read
  // them, and log_mu_ keeps verbose log lines from interleaving.
  Service(Options opts, Fixtures fx) : opts_(std::move(opts)), fx_(std::move(fx)) {}

  HttpResponse Handle(const HttpRequest& req) {
    HttpResponse resp = Route(req);
    if (opts_.verbose) {
      std::lock_guard<std::mutex> lock(log_mu_);
      std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.target.c_str(), resp.status);
    }
    return resp;
  }

 private:
  // Requires the exact, case-sensitive prefix "Basic " and decoded credentials equal to
  // user:password. With --user and no --password, the expected text is "user:".
  bool Authorized(const HttpRequest& req) const {
    if (!opts_.auth) return true;
    auto h = req.Header("Authorization");
    if (!h || h->compare(0, 6, "Basic ") != 0) return false;
    auto creds = Base64Decode(std::string_view(*h).substr(6));
    return creds && *creds == opts_.user + ":" + opts_.password;
  }

  HttpResponse Route(const HttpRequest& req) {
    // The query string takes no part in routing.
    std::string path = req.target.substr(0, req.target.find('?'));
    // Redirect hops: /redirect/<remaining>/<real path>.
    int hops_left = -2;  // not redirected
    if (path.rfind("/redirect/", 0) == 0) {
      // Looks for the slash that follows the 10 characters of "/redirect/". For example,
      // "/redirect/1/api/atelier/v1/USER/action/query" gives hops_left 1 and the real query path.
      const size_t slash = path.find('/', 10);
      if (slash == std::string::npos) return IrisError(404, 5001, "not found");
      hops_left = std::atoi(path.substr(10, slash - 10).c_str());
      path = path.substr(slash);
    }
    // Credentials are checked after the redirect prefix is removed but before any route, so every
    // hop and the server-info call need them too.
    if (!Authorized(req)) {
      HttpResponse r = Json(401, "");
      r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"IRIS\"");
      return r;
    }
    // Both spellings reach server information, and --ping-status lets a test make this call fail
    // while queries still work.
    if (path == "/api/atelier/" || path == "/api/atelier") {
      if (req.method != "GET" && req.method != "HEAD") return IrisError(405, 5001, "method not allowed");
      return Json(
          opts_.ping_status,
          Envelope("{\"content\":{\"version\":\"IRIS for UNIX (Ubuntu Server LTS for x86-64) 2024.1 "
                   "(Build 267U)\",\"id\":\"STANDIN\",\"api\":8,\"features\":[],\"namespaces\":[\"%SYS\","
                   "\"USER\"]}}"));
    }
    // The length check keeps prefix and suffix from overlapping; "/api/atelier/v1//action/query"
    // still matches, with an empty namespace.
    if (path.rfind(kQueryPrefix, 0) == 0 && path.size() >= kQueryPrefix.size() + kQuerySuffix.size() &&
        path.compare(path.size() - kQuerySuffix.size(), kQuerySuffix.size(), kQuerySuffix) == 0) {
      const std::string_view raw_ns = std::string_view(path).substr(
          kQueryPrefix.size(), path.size() - kQueryPrefix.size() - kQuerySuffix.size());
      return Query(req, path, raw_ns, hops_left);
    }
    return IrisError(404, 5001, "no such resource: " + path);
  }

  HttpResponse Query(const HttpRequest& req, const std::string& path, std::string_view raw_ns,
                     int hops_left) {
    if (req.method != "POST") return IrisError(405, 5001, "method not allowed");
    const auto ns = PercentDecode(raw_ns);
    if (!ns) return IrisError(400, 5001, "malformed namespace in path");
    // With a namespace list in the fixtures, the decoded name must match an entry exactly, case
    // included.
    if (!fx_.namespaces.empty() &&
        std::find(fx_.namespaces.begin(), fx_.namespaces.end(), *ns) == fx_.namespaces.end())
      return IrisError(404, 5001, "Namespace '" + *ns + "' does not exist");

    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    std::string_view sql;
    // The body must be a JSON object whose "query" is a string; anything else gets 400 before the
    // SQL is looked at.
    if (parser.parse(req.body).get(doc) != simdjson::SUCCESS || doc["query"].get(sql) != simdjson::SUCCESS)
      return IrisError(400, 5001, "request body is not {\"query\": <text>}");
    bool probe = false;
    const auto table = TableOf(sql, &probe);
    if (!table)
      return IrisError(400, 5540, "ERROR #5540: SQLCODE: -1 Message: only SELECT * FROM <table> is served");
    const TableFixture* t = fx_.Find(*table);
    if (!t)
      return IrisError(400, 5540, "ERROR #5540: SQLCODE: -30 Message: Table '" + *table + "' not found");

    // Example with redirect 2: the first request (hops_left -2) goes to /redirect/1/..., that one
    // goes to /redirect/0/..., and the third (hops_left 0) is answered. With -1, each hop names
    // -1, which never reaches 0, so the redirects never end.
    if (t->redirect != 0 && hops_left != 0) {
      const int next = t->redirect < 0 ? -1 : (hops_left == -2 ? t->redirect : hops_left) - 1;
      HttpResponse r = Json(307, "");
      r.headers.emplace_back("Location", "/redirect/" + std::to_string(next) + path);
      return r;
    }
    // Stalling comes after redirects, so a table can redirect first and then never answer.
    if (t->stall) {
      HttpResponse r;
      r.stall = true;
      return r;
    }
    // A probe fails the way the table's query fails, else answers no rows.
    if (probe) return t->status == 200 ? Json(200, Envelope("{\"content\":[]}")) : Json(t->status, t->body);
    // Echo comes after the probe check, so a probe of an echo table still answers no rows; the
    // table's status and body are not used.
    if (t->echo) return Echo(req, *ns, sql);
    HttpResponse r = Json(t->status, t->body);
    r.truncate_at = t->truncate_at;
    return r;
  }

  // One row describing the request, so tests can check what was sent.
  static HttpResponse Echo(const HttpRequest& req, const std::string& ns, std::string_view sql) {
    // Absent headers become JSON null, so a test can tell a missing header from an empty one.
    auto field = [](const std::optional<std::string>& v) { return v ? JSONQuote(*v) : std::string("null"); };
    const std::string row = "{\"method\":" + JSONQuote(req.method) + ",\"target\":" + JSONQuote(req.target) +
                            ",\"namespace\":" + JSONQuote(ns) +
                            ",\"authorization\":" + field(req.Header("Authorization")) +
                            ",\"contentType\":" + field(req.Header("Content-Type")) +
                            ",\"body\":" + JSONQuote(req.body) + ",\"query\":" + JSONQuote(sql) + "}";
    return Json(200, Envelope("{\"content\":[" + row + "]}"));
  }

  const Options opts_;
  const Fixtures fx_;
  std::mutex log_mu_;
};

// Exit status 2 marks a command-line error, apart from the 1 used for load and listen failures.
int Usage() {
  std::fprintf(stderr,
               "usage: iris_rest_standin --fixtures FILE [--port N] [--bind ADDR] [--user U --password P]\n"
               "                         [--ping-status N] [--tls-cert PEM --tls-key PEM] [--verbose]\n");
  return 2;
}

}  // namespace
}  // namespace iris_rest

int main(int argc, char** argv) {
  using namespace iris_rest;
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the following argument as this option's value, or gives null when the option is
    // last.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--verbose") {
      opts.verbose = true;
    } else if ((arg == "--port" || arg == "--bind" || arg == "--fixtures" || arg == "--user" ||
                arg == "--password" || arg == "--ping-status" || arg == "--tls-cert" || arg == "--tls-key") &&
               (v = next()) != nullptr) {
      if (arg == "--tls-cert") opts.tls_cert = v;
      if (arg == "--tls-key") opts.tls_key = v;
      if (arg == "--port") opts.port = std::atoi(v);
      if (arg == "--bind") opts.bind = v;
      if (arg == "--fixtures") opts.fixtures = v;
      // Giving --user alone turns authentication on, even without --password.
      if (arg == "--user") opts.user = v, opts.auth = true;
      if (arg == "--password") opts.password = v;
      if (arg == "--ping-status") opts.ping_status = std::atoi(v);
    } else {
      return Usage();
    }
  }
  // --fixtures is the only required option.
  if (opts.fixtures.empty()) return Usage();
  std::string error;
  auto fx = LoadFixtures(opts.fixtures, error);
  if (!fx) {
    std::fprintf(stderr, "iris_rest_standin: %s\n", error.c_str());
    return 1;
  }
  // Ignoring SIGPIPE process-wide makes a write to a vanished client fail with EPIPE instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The handler lambda holds a reference to service, so service must outlive server; both live
  // until the process ends.
  Service service(opts, std::move(*fx));
  HttpServer server([&service](const HttpRequest& req) { return service.Handle(req); });
  // TLS is set up only when --tls-cert is given, and before Start so connection threads see the
  // context. A missing or mismatched key makes UseTLS fail.
  if (!opts.tls_cert.empty() && !server.UseTLS(ReadAll(opts.tls_cert), ReadAll(opts.tls_key))) {
    std::fprintf(stderr, "iris_rest_standin: cannot use %s and %s for TLS\n", opts.tls_cert.c_str(),
                 opts.tls_key.c_str());
    return 1;
  }
  const int port = server.Start(opts.port, opts.bind);
  if (port < 0) {
    std::fprintf(stderr, "iris_rest_standin: cannot listen on %s:%d: %s\n", opts.bind.c_str(), opts.port,
                 std::strerror(errno));
    return 1;
  }
  // The port goes first on standard output and is flushed at once, so a parent process reading a
  // pipe learns it without waiting.
  std::printf("%d\n", port);
  std::fflush(stdout);
  // The server answers from its own threads; this one only waits for the
  // signal that ends the process.
  for (;;) ::pause();
}
