/*
 * Makes an authority and the server certificates it signs, all in memory and handed around as PEM
 * text. make_test_certificates creates the self-signed authority and passes it to
 * issue_server_certificate, which reads the PEM back, builds and signs a server certificate and
 * returns it together with the authority. OpenSSL objects live in owning pointers, so a check that
 * throws midway still frees them.
 */
#include "fake_http/test_authority.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#include <stdexcept>

namespace qm::testing {
namespace {

// Takes the free function as a template argument, so the pointers below need no stored deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "no key");
  return key;
}

// The key identifiers are worked out from the certificates in the context: "hash" needs the
// subject's public key already set, and "keyid" needs the issuer's own identifier already added.
// X509_add_ext stores a copy, so ext is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert new_cert(EVP_PKEY* key, const char* common_name, long serial, Validity validity = {}) {
  Cert cert(X509_new());
  check(cert != nullptr, "no certificate");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), validity.from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity.until);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  return cert;
}

std::string pem_of(auto write) {
  Bio bio(BIO_new(BIO_s_mem()));
  check(bio && write(bio.get()) == 1, "cannot write PEM");
  // The bytes belong to the BIO, so they are copied into the string before it is freed.
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

namespace {

Key key_of(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "cannot read the authority's key");
  return key;
}

Cert cert_of(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(cert != nullptr, "cannot read the authority's certificate");
  return cert;
}

std::string key_pem(EVP_PKEY* key) {
  return pem_of([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace

TestCertificates make_test_certificates() {
  Key ca_key = new_key();
  Cert ca = new_cert(ca_key.get(), "Quenmoor test authority", 1);
  // Issuer and subject are the same name, which makes this the self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Signing comes last because the signature covers the names, dates and extensions set above.
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "cannot sign the authority");

  TestCertificates authority;
  authority.ca_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  authority.ca_key_pem = key_pem(ca_key.get());
  return issue_server_certificate(authority, {});
}

TestCertificates issue_server_certificate(const TestCertificates& authority,
                                          const std::vector<std::string>& dns_names,
                                          Validity validity) {
  Key ca_key = key_of(authority.ca_key_pem);
  Cert ca = cert_of(authority.ca_pem);
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const auto& name : dns_names) {
    check(name.find_first_of(",:\n") == std::string::npos, "a name with a separator");
    names += ",DNS:" + name;
  }
  // The authority has serial 1, so servers start at 2. The counter is shared by the whole process
  // and atomic, so certificates issued from several threads still differ.
  static std::atomic<long> serial{2};
  Key server_key = new_key();
  Cert server = new_cert(server_key.get(), "127.0.0.1", serial++, validity);
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(server.get(), ca.get(), NID_subject_alt_name, names.c_str());
  add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0, "cannot sign the server");

  // Starting from a copy keeps the authority's certificate and key in the result, which can
  // therefore be passed back in to sign more servers.
  TestCertificates out = authority;
  out.server_cert_pem = pem_of([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  out.server_key_pem = key_pem(server_key.get());
  return out;
}

}  // namespace qm::testing
