// Google OAuth2 access tokens for the Cloud Storage and BigQuery clients:
// from a key file (service_account or authorized_user) or from Application
// Default Credentials (GOOGLE_APPLICATION_CREDENTIALS, gcloud's well-known
// file, then the metadata server).
//
// A TokenSource caches its token, refreshes it 300 s before it expires and
// keeps handing out the old one while a refresh fails and it is still
// valid. One TokenSource may be shared by any number of threads.
//
// No secret (token, private key, refresh token, client secret) ever appears
// in an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "gcp/defaults.h"
#include "gcp/retry.h"
#include "http/client.h"

namespace lorvane::gcp {

inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid access token, fetching a new one when needed.
  virtual Result<std::string> Token(const Context& ctx) = 0;
};

// Adds "Authorization: Bearer <token>" to a request, fetching the token from
// tokens; does nothing when tokens is null (no credentials are sent).
[[nodiscard]] Error Authorize(const Context& ctx, TokenSource* tokens, http::Request& req);

struct CredentialOptions {
  std::shared_ptr<http::Client> http;  // required
  WallClock now;                       // default: the system clock
  Sleeper sleeper;                     // default: ContextSleeper()
  BackoffPolicy retry = kTokenRetry;
  // How long the metadata server may take to answer the first request.
  std::chrono::milliseconds metadata_probe_timeout = kDefaultMetadataProbeTimeout;
  // Limit for each token request.
  std::chrono::milliseconds request_timeout{30000};
};

// Credentials from a key file.
Result<std::shared_ptr<TokenSource>> CredentialsFromFile(const std::string& path,
                                                         const CredentialOptions& opts);

// Application Default Credentials; probes the metadata server as a last resort.
Result<std::shared_ptr<TokenSource>> DefaultCredentials(const Context& ctx, const CredentialOptions& opts);

// The key file when `key_path` is non-empty, else Application Default Credentials.
Result<std::shared_ptr<TokenSource>> FindCredentials(const Context& ctx, const std::string& key_path,
                                                     const CredentialOptions& opts);

}  // namespace lorvane::gcp
