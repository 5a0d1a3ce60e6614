#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>

namespace lorvane::http {

namespace {

// Idle handles kept for reuse; more concurrent requests than this still
// work, their extra handles are simply closed afterwards.
constexpr size_t kMaxIdleHandles = 32;

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool IsRetryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      return true;
    default:
      return false;
  }
}

// The URL as shown in error texts: without user info or query, which may
// carry credentials.
std::string RedactURL(std::string_view url) {
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  size_t scheme = shown.find("://");
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path_start = shown.find('/', host_start);
  size_t at = shown.substr(0, path_start).find('@', host_start);
  if (at == std::string_view::npos) return std::string(shown);
  return std::string(shown.substr(0, host_start)) + std::string(shown.substr(at + 1));
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Scheme, host and port of an absolute URL as libcurl reads it (the port
// filled in from the scheme when absent); empty parts when it cannot.
struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin& o) const {
    return EqualsNoCase(scheme, o.scheme) && EqualsNoCase(host, o.host) && port == o.port;
  }
  std::string Text() const { return scheme + "://" + host + ":" + port; }
};

Origin OriginOf(const std::string& url) {
  Origin origin;
  CURLU* u = curl_url();
  if (!u) return origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    const auto get = [u](CURLUPart what, std::string& into, unsigned flags) {
      char* part = nullptr;
      if (curl_url_get(u, what, &part, flags) == CURLUE_OK && part != nullptr) into = part;
      curl_free(part);
    };
    get(CURLUPART_SCHEME, origin.scheme, 0);
    get(CURLUPART_HOST, origin.host, 0);
    get(CURLUPART_PORT, origin.port, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  return origin;
}

// Why the redirect of `request` (answered `status`) to `to` may not be
// followed, or no error.
Error RefuseRedirect(const Request& request, long status, const std::string& to) {
  const Origin from = OriginOf(request.url);
  const Origin next = OriginOf(to);
  const std::string shown = RedactURL(to);
  const auto refused = [&](std::string_view why) {
    return Sprintf("redirect %d to %q refused: %s", {status, shown, why});
  };
  if (!EqualsNoCase(next.scheme, "http") && !EqualsNoCase(next.scheme, "https")) {
    auto detail = std::make_shared<TransportErrorDetail>();
    detail->curl_code = CURLE_UNSUPPORTED_PROTOCOL;
    return Error::WithDetail(refused("not HTTP or HTTPS"), detail);
  }
  if (EqualsNoCase(from.scheme, "https") && !EqualsNoCase(next.scheme, "https"))
    return Error::New(refused("it leaves https"));
  if (!(next == from)) return Error::New(refused("it leaves the origin " + from.Text()));
  // 301, 302 and 303 would repeat the request as a GET, whose answer is
  // not the one asked for.
  if (request.method != "GET" && request.method != "HEAD" && status != 307 && status != 308)
    return Error::New(refused("it would repeat the " + request.method + " as a GET"));
  return {};
}

struct Transfer {
  const Context* ctx = nullptr;
  Response* response = nullptr;
  size_t max_body_bytes = 0;
  bool body_too_large = false;
  bool out_of_memory = false;
};

// Returning less than was given aborts the transfer (CURLE_WRITE_ERROR).
// No exception may cross libcurl's C frames, so running out of memory on a
// huge body fails the request like the size limit does.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string& body = t->response->body;
  if (t->max_body_bytes > 0 && size * n > t->max_body_bytes - std::min(body.size(), t->max_body_bytes)) {
    t->body_too_large = true;
    return 0;
  }
  try {
    body.append(data, size * n);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts a new response (100 Continue, redirects):
  // only the final response's headers are kept.
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  t->response->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                    std::string(Trim(line.substr(colon + 1))));
  return size * n;
}

// Called by libcurl at least once a second while a transfer runs; a
// non-zero return aborts it, which is how cancellation reaches a transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() ? 1 : 0;
}

// Where the transfer's bytes, headers and progress go, and how failures are
// reported; the same for every request.
void SetTransferCallbacks(CURL* h, const std::string& url, Transfer& transfer, char* errbuf) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
}

// The whole exchange is bounded by the request's own limit and by the
// context's deadline, whichever comes first. True when the deadline is the
// nearer one.
bool SetTimeLimits(CURL* h, const Context& ctx, const Request& request) {
  auto limit = request.timeout;
  bool limited_by_deadline = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
    if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
    if (limit.count() == 0 || left < limit) {
      limit = left;
      limited_by_deadline = true;
    }
  }
  if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  return limited_by_deadline;
}

void SetSecurity(CURL* h, const Request& request) {
  // libcurl's defaults, stated: a TLS peer is always checked.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file.c_str());

  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->password.c_str());
  }
}

// The method and body; true when the request sends a body.
bool SetMethodAndBody(CURL* h, const Request& request) {
  const std::string& method = request.method;
  const bool sends_body = !request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // POSTFIELDS gives an exact Content-Length, never chunked encoding.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.empty() ? "" : request.body.data());
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return sends_body;
}

// The request's headers, and the blanks that keep libcurl from adding its
// own. The caller frees the list once the transfer is over.
curl_slist* HeaderList(const Request& request, bool sends_body) {
  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [k, v] : request.headers) {
    if (EqualsNoCase(k, "Content-Type")) has_content_type = true;
    std::string line = v.empty() ? k + ";" : (k + ": ").append(v);
    list = curl_slist_append(list, line.c_str());
  }
  // libcurl would otherwise add a form content type to bodies and wait for
  // "100 Continue" before large ones.
  if (sends_body && !has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  list = curl_slist_append(list, "Transfer-Encoding:");
  return list;
}

// Why a transfer that did not end with CURLE_OK failed, in the words the
// caller reports.
Error TransferFailure(CURL* h, CURLcode code, const Context& ctx, const Request& request, Transfer& transfer,
                      bool limited_by_deadline, const char* errbuf) {
  if (code == CURLE_ABORTED_BY_CALLBACK) {
    Error why = ctx.Err();
    if (!why) why = kCanceled;
    return why;
  }
  if (code == CURLE_WRITE_ERROR && (transfer.body_too_large || transfer.out_of_memory)) {
    const std::string why = transfer.out_of_memory ? std::string("response body does not fit in memory")
                                                   : Sprintf("response body is larger than %d bytes",
                                                             {static_cast<uint64_t>(request.max_body_bytes)});
    return Error::New(why);
  }
  // A deadline reached inside libcurl shows as its own timeout: report it
  // as the context's end when that is what it was. libcurl's timer may fire
  // a millisecond before the deadline, so the limit's origin decides.
  if (code == CURLE_OPERATION_TIMEDOUT) {
    Error why = ctx.Err();
    if (!why && limited_by_deadline) why = kDeadlineExceeded;
    if (why) return why;
  }
  std::string text = code == CURLE_TOO_MANY_REDIRECTS ? "too many redirects"
                     : errbuf[0]                      ? std::string(Trim(errbuf))
                                                      : curl_easy_strerror(code);
  auto detail = std::make_shared<TransportErrorDetail>();
  detail->curl_code = static_cast<int>(code);
  detail->retryable = IsRetryable(code);
  if (code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_OPERATION_TIMEDOUT) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &detail->status);
    if (detail->status != 0) detail->partial_body = std::move(transfer.response->body);
  }
  return Error::WithDetail(text, detail);
}

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualsNoCase(k, name)) return v;
  return std::nullopt;
}

struct Client::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Reset clears options but keeps the handle's live connections.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* h) {
    {
      std::lock_guard lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

Client::Client() : pool_(std::make_unique<Pool>()) { GlobalInit(); }
Client::~Client() = default;

Result<Response> Client::Do(const Context& ctx, const Request& request) {
  std::string url = request.url;
  for (int followed = 0;; ++followed) {
    std::string redirect;
    Result<Response> response = Perform(ctx, request, url, &redirect);
    if (!response.ok() || redirect.empty() || request.max_redirects <= 0) return response;
    const auto fail = [&](const Error& why) {
      return Errorf("%s %q: %w", {request.method, RedactURL(request.url), why});
    };
    if (followed == request.max_redirects) {
      auto detail = std::make_shared<TransportErrorDetail>();
      detail->curl_code = CURLE_TOO_MANY_REDIRECTS;
      return fail(Error::WithDetail("too many redirects", detail));
    }
    if (Error refused = RefuseRedirect(request, response->status, redirect)) return fail(refused);
    url = std::move(redirect);
  }
}

Result<Response> Client::Perform(const Context& ctx, const Request& request, const std::string& url,
                                 std::string* redirect) {
  const std::string shown_url = RedactURL(request.url);
  if (Error e = ctx.Err()) return Errorf("%s %q: %w", {request.method, shown_url, e});

  CURL* h = pool_->Take();
  if (!h) return Error::New("cannot create an HTTP handle");
  struct Release {
    Pool* pool;
    CURL* h;
    curl_slist* headers = nullptr;
    ~Release() {
      curl_slist_free_all(headers);
      pool->Give(h);
    }
  } release{pool_.get(), h};

  Response response;
  Transfer transfer{&ctx, &response, request.max_body_bytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  SetTransferCallbacks(h, url, transfer, errbuf);
  const bool limited_by_deadline = SetTimeLimits(h, ctx, request);
  SetSecurity(h, request);
  const bool sends_body = SetMethodAndBody(h, request);
  release.headers = HeaderList(request, sends_body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, release.headers);

  if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    Error why = TransferFailure(h, code, ctx, request, transfer, limited_by_deadline, errbuf);
    return Errorf("%s %q: %w", {request.method, shown_url, why});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // libcurl follows nothing itself (Do decides), but resolves where a
  // redirect answer points.
  if (IsRedirect(response.status)) {
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
      *redirect = location;
  }
  return response;
}

namespace {

// libcurl's reasons start upper case ("Bad hostname"); ours start lower
// case unless they start with an acronym ("URL decode error...").
std::string LowerFirst(std::string text) {
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Error CheckURL(std::string_view url, std::string_view host) {
  struct Parsed {
    CURLU* u = curl_url();
    ~Parsed() { curl_url_cleanup(u); }
  } parsed;
  if (!parsed.u) return Error::New("cannot create a URL handle");
  const std::string text(url);
  if (CURLUcode rc = curl_url_set(parsed.u, CURLUPART_URL, text.c_str(), 0))
    return Errorf("parse %q: %s", {url, LowerFirst(curl_url_strerror(rc))});

  // The host as the transfer will use it: escapes decoded, an IPv6 zone
  // ("[fe80::1%25eth0]") kept apart.
  char* part = nullptr;
  if (curl_url_get(parsed.u, CURLUPART_HOST, &part, 0) != CURLUE_OK) {
    curl_free(part);
    return Errorf("parse %q: %s", {url, LowerFirst(curl_url_strerror(CURLUE_NO_HOST))});
  }
  const std::string read = part;
  curl_free(part);
  // libcurl leaves an escape it cannot decode in the name as a "%", which
  // no name lookup can find.
  if (size_t pct = read.find('%'); pct != std::string::npos && read.front() != '[')
    return Errorf("parse %q: invalid URL escape %q", {url, std::string_view(read).substr(pct, 3)});
  // A "/", "?", "#" or "@" in the host ends it early: the URL now means
  // something else (a path, query, fragment or credentials smuggled in).
  if (read != host) {
    if (size_t bad = host.find_first_of("/?#@"); bad != std::string_view::npos)
      return Errorf("parse %q: invalid character %q in host name", {url, host.substr(bad, 1)});
  }
  return {};
}

std::string PercentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (unreserved || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace lorvane::http
