// A certificate authority made for one test run, and a server certificate it
// signs for 127.0.0.1 and localhost: nothing is read from or written to disk.
#pragma once

#include <string>

namespace qm::testing {

struct TestCertificates {
  std::string ca_pem;           // the authority's certificate, for clients to trust
  std::string server_cert_pem;  // the server's certificate
  std::string server_key_pem;   // the server's private key
};

// Fresh P-256 keys and certificates valid from an hour ago for a day.
// Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates();

}  // namespace qm::testing
