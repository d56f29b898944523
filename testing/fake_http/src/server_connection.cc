/*
 * Moves bytes over one accepted connection, through OpenSSL when a session is set and straight
 * through the socket otherwise, so that callers need not care which. Also builds the TLS context
 * such sessions come from, and names the statuses. Failures on a connection are reported by return
 * value, while a context that cannot be built throws.
 */
#include "fake_http/server_connection.h"

#include <sys/socket.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace qm::testing {

SSL_CTX* new_server_tls_context(const TestCertificates& certs, const char* who) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) throw std::runtime_error(std::string(who) + ": no TLS context");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  BIO* cert_bio =
      BIO_new_mem_buf(certs.server_cert_pem.data(), static_cast<int>(certs.server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio =
      BIO_new_mem_buf(certs.server_key_pem.data(), static_cast<int>(certs.server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  // The certificate goes in before the key because OpenSSL then checks that the two belong
  // together.
  const bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // The context holds references of its own, so these are released either way; both calls accept
  // null.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error(std::string(who) + ": the test certificate was refused");
  }
  return ctx;
}

ServerConnection::~ServerConnection() {
  if (ssl) {
    // Sends the closing alert without waiting for the client's. It needs the socket still open, so
    // the owner must close fd only after this.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

// May return fewer bytes than asked for, so callers loop. An interrupted recv is tried again
// rather than taken for the end.
size_t ServerConnection::receive(char* data, size_t size) {
  if (ssl) {
    size_t got = 0;
    return SSL_read_ex(ssl, data, size, &got) == 1 ? got : 0;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<size_t>(n) : 0;
  }
}

bool ServerConnection::write_all(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (ssl) {
    size_t written = 0;
    // Partial writes are not enabled, so on a blocking socket success means that everything was
    // written.
    return SSL_write_ex(ssl, bytes.data(), bytes.size(), &written) == 1;
  }
  while (!bytes.empty()) {
    // The flag turns a vanished client into an error return instead of SIGPIPE. send may take only
    // part, hence the loop over what is left.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

}  // namespace qm::testing
