// A certificate authority made for one test run, and server certificates it
// signs for 127.0.0.1, localhost and any names a test serves under: nothing
// is read from or written to disk.
#pragma once

#include <string>
#include <vector>

namespace qm::testing {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate, for clients to trust
  std::string server_cert_pem;  // the server's certificate
  std::string server_key_pem;   // the server's private key
  std::string ca_key_pem;       // the authority's private key, to sign more servers
};

// Fresh P-256 keys and certificates valid from an hour ago for a day.
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates();

// When a server certificate is valid, in seconds from now: a window that
// leaves out the present stands for this computer's clock being wrong.
struct Validity {
  long from = -3600;
  long until = 24 * 3600;
};

// A new server certificate from the same authority, valid for 127.0.0.1,
// localhost and `dns_names` too. Throws std::runtime_error when OpenSSL fails.
TestCertificates issue_server_certificate(const TestCertificates& authority,
                                          const std::vector<std::string>& dns_names,
                                          Validity validity = {});

}  // namespace qm::testing
