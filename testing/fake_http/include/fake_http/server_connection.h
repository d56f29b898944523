// What the fakes' servers share below HTTP: the TLS context over a test
// server certificate, one accepted connection (plain or TLS), and the
// reason phrases of the statuses they answer.
#pragma once

#include <cstddef>
#include <string_view>

#include "fake_http/test_authority.h"

struct ssl_ctx_st;
struct ssl_st;

namespace qm::testing {

// A server context offering `certs`' server certificate, TLS 1.2 at the
// least. Throws std::runtime_error, its sentence beginning with `who`, when
// OpenSSL refuses.
ssl_ctx_st* new_server_tls_context(const TestCertificates& certs, const char* who);

// One accepted connection: its socket (closed by its owner) and, over TLS,
// the session, shut down and freed when this goes.
struct ServerConnection {
  int fd = -1;
  ssl_st* ssl = nullptr;

  ServerConnection() = default;
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;
  ~ServerConnection();
  // Up to `size` bytes; 0 at the end or on any failure.
  size_t receive(char* data, size_t size);
  // Every byte written, or false.
  bool write_all(std::string_view bytes);
};

// "OK", "Not Found", …; "Status" for a status without a phrase here.
const char* reason_phrase(int status);

}  // namespace qm::testing
