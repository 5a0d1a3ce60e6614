/*
 * Turns Google credentials into bearer tokens for API requests. CredentialsFromFile reads a JSON
 * key file and builds a fetch function for it: a signed JWT assertion for service-account keys, or
 * a refresh-token grant for authorized-user keys, each posted as an OAuth2 form.
 * DefaultCredentials tries GOOGLE_APPLICATION_CREDENTIALS, then the gcloud application default
 * credentials file, then the metadata server. Each fetch is wrapped in CachedTokenSource, which
 * serializes refreshes under one mutex and reuses a token until five minutes before it expires.
 * Authorize puts that token on a request.
 */
#include "gcp/credentials.h"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

#include "gcp/internal/api_error.h"
#include "gcp/internal/jwt.h"
#include "gcp/internal/replies.h"

namespace lorvane::gcp {

namespace {

using SysClock = std::chrono::system_clock;

// Refresh this long before the token expires, so no request starts with a
// token that runs out on the way.
constexpr auto kRefreshMargin = std::chrono::seconds(300);
// Signed assertions are dated a little in the past for clock skew.
constexpr int64_t kClockSkewSeconds = 10;
// CredentialsFromFile refuses key files over 1 MiB, that is 1,048,576 bytes.
constexpr size_t kMaxKeyFileSize = 1 << 20;

using Fetch = std::function<Result<AccessToken>(const Context&)>;

// Holds at most one token. fetch_ supplies a new one and now_ gives the time for the expiry
// checks, so a test clock can stand in.
class CachedTokenSource final : public TokenSource {
 public:
  CachedTokenSource(Fetch fetch, WallClock now) : fetch_(std::move(fetch)), now_(std::move(now)) {}

  // Installs an already fetched token without calling fetch_, so the token that came with the
  // metadata probe is not asked for again.
  void Seed(AccessToken token) {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

  Result<std::string> Token(const Context& ctx) override {
    // One refresh at a time: tasks arriving meanwhile wait for its result
    // instead of each asking the token endpoint.
    std::lock_guard lock(mu_);
    auto now = now_();
    // With expiry E, a call before E minus 300 s returns the cached value. From then on it
    // fetches, and if the fetch fails the old token is still returned until E; after that, and
    // when no token was ever held, the fetch error is returned.
    if (token_ && now < token_->expiry - kRefreshMargin) return token_->value;
    auto fresh = fetch_(ctx);
    if (fresh.ok()) {
      token_ = std::move(fresh).value();
      return token_->value;
    }
    if (token_ && now < token_->expiry) return token_->value;
    return Errorf("cannot obtain an access token: %w", {fresh.error()});
  }

 private:
  Fetch fetch_;
  WallClock now_;
  std::mutex mu_;
  std::optional<AccessToken> token_;
};

WallClock ClockOf(const CredentialOptions& opts) {
  // The clock is shared by token expiry checks, JWT dates and reply parsing, so one injected clock
  // governs all three.
  return opts.now ? opts.now : WallClock([] { return SysClock::now(); });
}

// One token request, retried while the endpoint answers with a temporary
// failure. `what` names the endpoint in error texts (never the body sent).
// Asking for a token twice does no harm: each request gets a token of its
// own.
Result<AccessToken> RequestToken(const Context& ctx, const CredentialOptions& opts, const http::Request& req,
                                 std::string_view what) {
  // token starts as an error so it is never left unset. RetryLoop either returns a failure, which
  // is reported instead, or ends after assigning it.
  Result<AccessToken> token = Error::New("no token reply");
  Error failed = RetryLoop(ctx, {.policy = opts.retry, .traits = kTokenRetryable, .sleeper = opts.sleeper},
                           [&]() -> Attempt {
                             auto resp = opts.http->Do(ctx, req);
                             if (!resp.ok()) return resp.error();
                             // A non-200 reply becomes an APIError, which kTokenRetryable classes
                             // as retryable or not. A 200 whose body does not parse still ends the
                             // loop, and the parse error is returned through token.
                             if (resp->status != 200) return APIError(*resp);
                             token = ParseTokenReply(resp->body, ClockOf(opts)());
                             return {};
                           });
  if (failed) return Errorf("token request to %s failed: %w", {what, failed});
  return token;
}

std::string FormField(std::string_view key, std::string_view value) {
  // Only the value is percent-encoded; keys here are plain, as in grant_type=refresh_token.
  return std::string(key) + "=" + http::PercentEncode(value);
}

// A token request as an OAuth2 form post to the token endpoint.
Result<AccessToken> PostTokenForm(const Context& ctx, const CredentialOptions& opts,
                                  const std::string& token_uri, const std::string& form) {
  http::Request req;
  req.method = "POST";
  req.url = token_uri;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form;
  req.timeout = opts.request_timeout;
  return RequestToken(ctx, opts, req, token_uri);
}

// The parser is kept beside doc because doc refers into the parser's storage and must not outlive
// it.
struct KeyFile {
  std::string path;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;

  // The field's text; empty when it is absent, empty or not a text.
  std::string Optional(std::string_view name) {
    std::string_view v;
    // get fails for an absent member and for one that is not a string; both give an empty result.
    if (doc[name].get(v)) return {};
    return std::string(v);
  }

  Error Required(std::string_view name, std::string& out) {
    out = Optional(name);
    // An empty field is treated exactly like a missing one.
    if (out.empty()) return Errorf("credentials file %s has no %q field", {path, name});
    return {};
  }
};

// client_email and private_key are required, while private_key_id and token_uri are optional, with
// token_uri defaulting to kDefaultTokenURI. The key is parsed once here, so a bad key fails at
// setup rather than at the first token request.
Result<std::shared_ptr<TokenSource>> ServiceAccount(KeyFile& file, const CredentialOptions& opts) {
  std::string email, pem, key_id, token_uri;
  if (Error e = file.Required("client_email", email)) return e;
  if (Error e = file.Required("private_key", pem)) return e;
  key_id = file.Optional("private_key_id");
  token_uri = file.Optional("token_uri");
  if (token_uri.empty()) token_uri = std::string(kDefaultTokenURI);
  auto key = PrivateKey::FromPEM(pem);
  if (!key.ok()) return Errorf("credentials file %s: invalid private key: %w", {file.path, key.error()});

  auto now = ClockOf(opts);
  auto fetch = [opts, now, key = *key, email, key_id, token_uri](const Context& ctx) -> Result<AccessToken> {
    JWTClaims claims;
    claims.key_id = key_id;
    claims.issuer = email;
    claims.scope = std::string(kCloudPlatformScope);
    claims.audience = token_uri;
    // Backdated by kClockSkewSeconds: at 1,000,000 seconds since the epoch, the claim says
    // 999,990.
    claims.issued_at = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count() -
                       kClockSkewSeconds;
    auto assertion = MakeJWTAssertion(*key, claims);
    if (!assertion.ok()) return assertion.error();
    return PostTokenForm(ctx, opts, token_uri,
                         FormField("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer") + "&" +
                             FormField("assertion", *assertion));
  };
  return std::shared_ptr<TokenSource>(std::make_shared<CachedTokenSource>(fetch, now));
}

// client_id, client_secret and refresh_token are all required; each token request posts them
// together as a refresh_token grant.
Result<std::shared_ptr<TokenSource>> AuthorizedUser(KeyFile& file, const CredentialOptions& opts) {
  std::string client_id, client_secret, refresh_token, token_uri;
  if (Error e = file.Required("client_id", client_id)) return e;
  if (Error e = file.Required("client_secret", client_secret)) return e;
  if (Error e = file.Required("refresh_token", refresh_token)) return e;
  token_uri = file.Optional("token_uri");
  if (token_uri.empty()) token_uri = std::string(kDefaultTokenURI);

  auto fetch = [opts, client_id, client_secret, refresh_token, token_uri](const Context& ctx) {
    return PostTokenForm(ctx, opts, token_uri,
                         FormField("grant_type", "refresh_token") + "&" + FormField("client_id", client_id) +
                             "&" + FormField("client_secret", client_secret) + "&" +
                             FormField("refresh_token", refresh_token));
  };
  return std::shared_ptr<TokenSource>(std::make_shared<CachedTokenSource>(fetch, ClockOf(opts)));
}

std::string Env(const char* name) {
  // An unset variable and an empty one both read as empty, so callers treat them alike.
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool FileExists(const std::string& path) {
  // The file counts as present only if it opens for reading.
  std::ifstream f(path);
  return f.good();
}

}  // namespace

Error Authorize(const Context& ctx, TokenSource* tokens, http::Request& req) {
  // Without a token source, the request goes out with no Authorization header.
  if (!tokens) return {};
  auto token = tokens->Token(ctx);
  if (!token.ok()) return token.error();
  req.headers.emplace_back("Authorization", "Bearer " + *token);
  return {};
}

Result<std::shared_ptr<TokenSource>> CredentialsFromFile(const std::string& path,
                                                         const CredentialOptions& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read credentials file %s: %s", {path, std::strerror(errno)});
  std::string text(kMaxKeyFileSize + 1, '\0');
  // Reading one byte beyond the limit tells an oversized file apart from one of exactly
  // kMaxKeyFileSize bytes: a gcount above the limit means there was more.
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxKeyFileSize) return Errorf("credentials file %s is too large", {path});

  KeyFile file;
  file.path = path;
  // The parser's own message could quote the file; only say where it is.
  if (file.parser.parse(text).get(file.doc) || !file.doc.is_object())
    return Errorf("credentials file %s is not a valid JSON object", {path});
  std::string type;
  if (Error e = file.Required("type", type)) return e;
  // Only these two types yield a token source; every other type is an error.
  if (type == "service_account") return ServiceAccount(file, opts);
  if (type == "authorized_user") return AuthorizedUser(file, opts);
  if (type == "external_account" || type == "impersonated_service_account")
    return Errorf("unsupported credential type %q in credentials file %s: use a service account key file",
                  {type, path});
  return Errorf("unsupported credential type %q in credentials file %s", {type, path});
}

Result<std::shared_ptr<TokenSource>> DefaultCredentials(const Context& ctx, const CredentialOptions& opts) {
  // An explicitly set GOOGLE_APPLICATION_CREDENTIALS is final: if that file fails, the error is
  // returned and no other source is tried.
  if (std::string path = Env("GOOGLE_APPLICATION_CREDENTIALS"); !path.empty()) {
    auto creds = CredentialsFromFile(path, opts);
    if (!creds.ok())
      return Errorf("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS: %w",
                    {creds.error()});
    return creds;
  }

  std::string folder = Env("CLOUDSDK_CONFIG");
  // CLOUDSDK_CONFIG wins when set. Otherwise HOME=/home/u gives
  // /home/u/.config/gcloud/application_default_credentials.json.
  if (folder.empty() && !Env("HOME").empty()) folder = Env("HOME") + "/.config/gcloud";
  std::string well_known = folder.empty() ? "" : folder + "/application_default_credentials.json";
  // A well-known file that exists but is invalid returns its error rather than falling through to
  // the metadata server.
  if (!well_known.empty() && FileExists(well_known)) return CredentialsFromFile(well_known, opts);

  // GCE_METADATA_HOST replaces the built-in metadata host when set.
  std::string host = Env("GCE_METADATA_HOST");
  if (host.empty()) host = "169.254.169.254";
  std::string url = "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
  // Later refreshes go through fetch_with with opts.request_timeout and the normal retry policy.
  auto fetch_with = [opts, url](const Context& ctx, std::chrono::milliseconds timeout) {
    http::Request req;
    req.url = url;
    req.headers = {{"Metadata-Flavor", "Google"}};
    req.timeout = timeout;
    return RequestToken(ctx, opts, req, "the metadata server");
  };
  // The first request doubles as the probe: off Google Cloud nothing
  // answers, and a short limit keeps that from stalling the start.
  CredentialOptions probe_opts = opts;
  // With no retries and the short metadata_probe_timeout, an absent metadata server fails after
  // one attempt.
  probe_opts.retry.max_retries = 0;
  http::Request probe;
  probe.url = url;
  probe.headers = {{"Metadata-Flavor", "Google"}};
  probe.timeout = opts.metadata_probe_timeout;
  auto first = RequestToken(ctx, probe_opts, probe, "the metadata server");
  // The error lists every source that was tried. When no folder could be formed, the default path
  // is shown in its $HOME form.
  if (!first.ok())
    return Errorf(
        "google: could not find default credentials (no key file configured, GOOGLE_APPLICATION_CREDENTIALS "
        "not set, no file at %s, metadata server at %s not usable): %w",
        {well_known.empty() ? std::string("$HOME/.config/gcloud") : well_known, host, first.error()});
  auto source = std::make_shared<CachedTokenSource>(
      [fetch_with, timeout = opts.request_timeout](const Context& c) { return fetch_with(c, timeout); },
      ClockOf(opts));
  // The probe's token becomes the first cached one, so the first API call needs no second request.
  source->Seed(std::move(first).value());
  return std::shared_ptr<TokenSource>(source);
}

Result<std::shared_ptr<TokenSource>> FindCredentials(const Context& ctx, const std::string& key_path,
                                                     const CredentialOptions& opts) {
  // An explicit key path skips the default lookup entirely, environment and metadata server
  // included.
  if (!key_path.empty()) return CredentialsFromFile(key_path, opts);
  return DefaultCredentials(ctx, opts);
}

}  // namespace lorvane::gcp
