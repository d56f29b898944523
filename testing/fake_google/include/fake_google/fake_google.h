// A fake of Google's accounts and token side over TLS on 127.0.0.1: the
// consent page (/o/oauth2/v2/auth), the token endpoint (/token), revocation
// (/revoke) and the Gmail profile (/gmail/v1/users/me/profile), all on one
// address, so every host setting of the connector points at base_url().
//
// The consent page checks the nine pairs of an authorization request, keeps
// the PKCE challenge with the code it issues and answers a 302 to the
// request's redirect address, with the code and state or with an error. A
// code is redeemed once, only with the verifier whose S256 challenge came
// with it and with the same redirect address; anything else is
// `invalid_grant`. Every token it issues carries kMarker, so a test can look
// for tokens where none may be.
//
// Thread-safe: tests change the behaviour and read the record while the
// server's threads serve.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http/fake_http.h"

namespace qm::testing {

class FakeGoogle {
 public:
  // In every token this fake issues.
  static constexpr const char* kMarker = "qmSECRETtok";
  static constexpr const char* kClientId = "fake-client.apps.example";
  static constexpr const char* kClientSecret = "fake-client-secret";

  // What the next consent and token replies do; change between calls.
  struct Behaviour {
    std::string email = "ada@example.com";  // the profile's address
    // Taken one by one by the next consents, before `email`: sign-ins at once.
    std::vector<std::string> next_emails;
    bool decline = false;  // consent answers error=access_denied
    bool give_refresh_token = true;
    size_t refresh_token_length = 40;  // a long one is split in the keychain
    std::optional<std::string> scope;  // none: the reply has no scope member
    uint64_t expires_in = 3599;
    // The next token request gets this status with an HTML page instead.
    std::optional<int> token_html_status;
    // The profile answers this status instead of the address.
    std::optional<int> profile_status;
    bool profile_without_email = false;
  };

  FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  FakeHttp& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }
  const std::string& ca_pem() const { return http_.ca_pem(); }

  void set(Behaviour behaviour);
  Behaviour behaviour() const;
  // The granted scopes when a test asks for them (all five, joined).
  static std::string all_scopes();

  // The refresh tokens Google knows and has not revoked.
  void add_refresh_token(const std::string& token);
  std::set<std::string> live_refresh_tokens() const;
  std::vector<std::string> revoked() const;
  // Access tokens issued so far, in order.
  std::vector<std::string> access_tokens() const;
  // A refresh token never seen before, carrying the marker.
  std::string mint_refresh_token(size_t length);
  // Requests made to `path`.
  size_t count(const std::string& path) const;

 private:
  struct Consent {
    std::string challenge;
    std::string redirect_uri;
    std::string email;  // the address the consent was given for
    bool used = false;
  };
  FakeReply consent(const FakeRequest& request);
  FakeReply token(const FakeRequest& request);
  FakeReply revoke(const FakeRequest& request);
  FakeReply profile(const FakeRequest& request);
  std::string mint_locked(const char* kind, size_t length);

  FakeHttp http_;
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::map<std::string, Consent> codes_;
  std::set<std::string> refresh_tokens_;
  std::map<std::string, std::string> access_owner_;   // access token -> email
  std::map<std::string, std::string> refresh_owner_;  // refresh token -> email
  std::vector<std::string> access_order_;
  std::vector<std::string> revoked_;
  uint64_t serial_ = 0;
};

}  // namespace qm::testing
