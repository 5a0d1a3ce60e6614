/*
 * Builds and signs the JWT assertion for a service account. PrivateKey wraps an OpenSSL RSA key
 * parsed from PEM. MakeJWTAssertion writes the header and claims JSON, encodes each with
 * Base64UrlEncode, signs their joined text with SignRS256 and appends the encoded signature.
 * OpenSSL's error queue is cleared after each key operation, so no queued reason outlives the
 * call.
 */
#include "gcp/internal/jwt.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/json.h"

namespace lorvane::gcp {

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Each full group of 3 bytes becomes 4 characters, 6 bits at a time from the top.
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A tail of 1 byte gives 2 characters and a tail of 2 bytes gives 3, with no '=' padding: "M"
  // encodes as "TQ".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// Owns the OpenSSL key and frees it when the PrivateKey goes away.
struct PrivateKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

PrivateKey::PrivateKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PrivateKey::~PrivateKey() = default;

Result<std::shared_ptr<const PrivateKey>> PrivateKey::FromPEM(std::string_view pem) {
  // The memory BIO reads the caller's bytes in place, so it is freed before FromPEM returns.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return Error::New("cannot allocate a buffer for the private key");
  auto impl = std::make_unique<Impl>();
  // Without a callback OpenSSL asks for a passphrase on the terminal (or
  // standard input): an encrypted key must fail, not wait for a user.
  pem_password_cb* no_passphrase = [](char*, int, int, void*) { return 0; };
  impl->pkey = PEM_read_bio_PrivateKey(bio, nullptr, no_passphrase, nullptr);
  BIO_free(bio);
  // OpenSSL's queued reasons could quote parts of the input; drop them.
  ERR_clear_error();
  if (!impl->pkey) return Error::New("private key is not a valid PEM-encoded key");
  // RS256 signing needs an RSA key, so any other key type parsed from valid PEM is refused here.
  if (EVP_PKEY_base_id(impl->pkey) != EVP_PKEY_RSA) return Error::New("private key is not an RSA key");
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const PrivateKey>(new PrivateKey(std::move(impl)));
}

Result<std::string> PrivateKey::SignRS256(std::string_view data) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return Error::New("cannot allocate a signing context");
  std::string sig;
  size_t len = 0;
  // The first EVP_DigestSign, given no output buffer, only reports the largest signature size in
  // len.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, impl_->pkey) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    // The second call sets len to the bytes actually written, which may be fewer.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) return Error::New("signing the token request failed");
  return sig;
}

Result<std::string> MakeJWTAssertion(const PrivateKey& key, const JWTClaims& c) {
  std::string header = R"({"alg":"RS256","typ":"JWT")";
  if (!c.key_id.empty()) {
    header += R"(,"kid":)";
    json::AppendString(header, c.key_id);
  }
  header += "}";

  std::string claims = R"({"iss":)";
  json::AppendString(claims, c.issuer);
  claims += R"(,"scope":)";
  json::AppendString(claims, c.scope);
  claims += R"(,"aud":)";
  json::AppendString(claims, c.audience);
  claims += R"(,"iat":)" + std::to_string(c.issued_at);
  // exp is issued_at plus the lifetime: issued_at 1000 with the default 3600 gives exp 4600.
  claims += R"(,"exp":)" + std::to_string(c.issued_at + c.lifetime_seconds) + "}";

  // The signature covers exactly this base64url header.claims text, which the assertion then
  // repeats in front of it.
  std::string signing_input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
  auto sig = key.SignRS256(signing_input);
  if (!sig.ok()) return sig.error();
  return signing_input + "." + Base64UrlEncode(*sig);
}

}  // namespace lorvane::gcp
