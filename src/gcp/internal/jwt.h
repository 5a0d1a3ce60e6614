// The signed JWT a service account exchanges for an access token
// (RS256: RSASSA-PKCS1-v1_5 with SHA-256). Internal to the gcp library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lorvane::gcp {

// Base64 with the URL alphabet and no padding (RFC 7515).
std::string Base64UrlEncode(std::string_view bytes);

// An RSA private key read from PEM. Errors never contain key material.
// Signing is safe from several threads at once.
class PrivateKey {
 public:
  static Result<std::shared_ptr<const PrivateKey>> FromPEM(std::string_view pem);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  Result<std::string> SignRS256(std::string_view data) const;

 private:
  struct Impl;
  explicit PrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct JWTClaims {
  std::string key_id;  // "kid" of the header; omitted when empty
  std::string issuer;  // the service account's e-mail
  std::string scope;
  std::string audience;   // the token endpoint
  int64_t issued_at = 0;  // seconds since the epoch
  int64_t lifetime_seconds = 3600;
};

// header.claims.signature, each part base64url-encoded.
Result<std::string> MakeJWTAssertion(const PrivateKey& key, const JWTClaims& claims);

}  // namespace lorvane::gcp
