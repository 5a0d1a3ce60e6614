/*
 * Generates fresh P-256 keys for a CA and a server, self-signs a CA certificate, then has it sign
 * a server certificate whose subject alternative names list the given names, and returns all three
 * as PEM text. MakeCert does the shared X.509 setup and signing, AddExtension attaches each
 * extension, and the PEM helpers serialize through a memory BIO. Any failure along the way returns
 * a default TestPKI, whose strings are all empty.
 */
#include "test_pki.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace lorvane::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// The context names both issuer and subject so that values such as "hash" and "keyid" can be
// computed from their keys; the built extension is freed here whether or not it was added.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` as
// `issuer` (itself when issuer is null).
Cert MakeCert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
              const std::vector<std::pair<int, std::string>>& extensions) {
  Cert cert(X509_new(), X509_free);
  if (!cert) return cert;
  X509* c = cert.get();
  // The value 2 selects X.509 version 3, which extensions require.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Validity runs from an hour ago to a day ahead, so a peer whose clock is slightly behind still
  // accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24L * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  for (const auto& [nid, value] : extensions)
    if (!AddExtension(c, issuer ? issuer : c, nid, value)) return Cert(nullptr, X509_free);
  if (X509_sign(c, issuer_key, EVP_sha256()) == 0) return Cert(nullptr, X509_free);
  return cert;
}

std::string PEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's data carries no terminating NUL, so the returned length n bounds the copy.
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

std::string PEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

bool IsIPAddress(const std::string& name) {
  // Sixteen bytes hold an IPv6 address; a name that parses as either family becomes an IP entry.
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

}  // namespace

TestPKI MakeTestPKI(const std::vector<std::string>& names) {
  Key ca_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  Key server_key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!ca_key || !server_key) return {};
  Cert ca = MakeCert(ca_key.get(), "lorvane test CA", 1, nullptr, ca_key.get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return {};
  std::string alt_names;
  for (const std::string& n : names) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += (IsIPAddress(n) ? "IP:" : "DNS:") + n;
  }
  Cert server =
      MakeCert(server_key.get(), names.empty() ? "server" : names.front().c_str(), 2, ca.get(), ca_key.get(),
               {{NID_basic_constraints, "critical,CA:FALSE"},
                {NID_key_usage, "critical,digitalSignature"},
                {NID_ext_key_usage, "serverAuth"},
                {NID_subject_alt_name, alt_names},
                {NID_authority_key_identifier, "keyid"}});
  if (!server) return {};
  return TestPKI{PEM(ca.get()), PEM(server.get()), PEM(server_key.get())};
}

}  // namespace lorvane::testing
