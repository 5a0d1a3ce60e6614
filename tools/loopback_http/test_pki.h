// Certificates made on the spot for tests of HTTPS: a CA and a server
// certificate it signs, with fresh P-256 keys, valid from an hour ago for a
// day. Nothing is read from or written to disk unless the caller does.
//
// Usage:
//   TestPKI pki = MakeTestPKI({"127.0.0.1", "localhost"});
//   server.UseTLS(pki.cert_pem, pki.key_pem);   // clients trust pki.ca_pem
//
// Thread-safety: MakeTestPKI may be called from any thread.
#pragma once

#include <string>
#include <vector>

namespace lorvane::testing {

struct TestPKI {
  std::string ca_pem;    // the CA's certificate: what a client trusts
  std::string cert_pem;  // the server's certificate, signed by the CA
  std::string key_pem;   // the server's private key
};

// `names` go into the server certificate's subject alternative names: IP
// addresses as IP entries, anything else as DNS names. Empty strings on
// failure.
TestPKI MakeTestPKI(const std::vector<std::string>& names);

}  // namespace lorvane::testing
