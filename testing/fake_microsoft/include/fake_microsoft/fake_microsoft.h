// A fake of the Microsoft identity platform and of Microsoft Graph over TLS
// on 127.0.0.1: the authorization page (/common/oauth2/v2.0/authorize), the
// token endpoint (/common/oauth2/v2.0/token) and the profile (/v1.0/me),
// all on one address, so both host settings of the connector point at
// base_url().
//
// The authorization page checks the nine pairs of a request, keeps the
// PKCE challenge with the code it issues and answers a 302 to the request's
// redirect address, with the code and state or with an error and its
// description. A code is redeemed once, only with the verifier whose S256
// challenge came with it and the same redirect address. A refresh may
// rotate the refresh token, after which the replaced one is refused. Every
// token it issues carries kMarker, so a test can look for tokens where none
// may be.
//
// Thread-safe: tests change the behaviour and read the record while the
// server's threads serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http/fake_http.h"

namespace qm::testing {

class FakeMicrosoft {
 public:
  static constexpr const char* kMarker = "qmSECRETmstok";
  static constexpr const char* kClientId = "00000000-fake-4d1c-9a70-000000000001";
  static constexpr const char* kAuthorizePath = "/common/oauth2/v2.0/authorize";
  static constexpr const char* kTokenPath = "/common/oauth2/v2.0/token";
  static constexpr const char* kProfilePath = "/v1.0/me";

  // Who signs in: each claim and profile member absent when none.
  struct Identity {
    std::optional<std::string> oid = "1D5B8E2C-0000-4000-8000-00000000AD01";
    std::optional<std::string> tid = "9188040D-6C67-4C5B-B112-36A304B66DAD";
    std::optional<std::string> preferred_username = "ada@contoso.example";
    std::string profile_id = "1d5b8e2c-0000-4000-8000-00000000ad01";
    std::optional<std::string> mail = "Ada.Lovelace@contoso.example";
    std::optional<std::string> user_principal_name = "ada@contoso.example";
  };

  // How the id_token is written.
  enum class IdTokenForm { normal, padded, one_dot, no_dot, trailing_bits, not_json, array };

  struct Behaviour {
    Identity identity;
    // Taken one by one by the next authorizations, before `identity`.
    std::vector<Identity> next_identities;
    // The authorization answers error= with this code and description.
    std::optional<std::string> decline_error;
    std::string decline_description;
    bool give_refresh_token = true;
    bool give_id_token = true;
    IdTokenForm id_token_form = IdTokenForm::normal;
    size_t refresh_token_length = 40;  // a long one is split in the keychain
    std::optional<std::string> scope;  // none: the reply has no scope member
    uint64_t expires_in = 3599;
    bool rotate = false;  // a refresh answers a new refresh token
    // The next token request gets this status with an HTML page instead.
    std::optional<int> token_html_status;
    // The profile answers this status instead.
    std::optional<int> profile_status;
  };

  FakeMicrosoft();
  FakeMicrosoft(const FakeMicrosoft&) = delete;
  FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

  FakeHttp& http() { return http_; }
  std::string base_url() const { return http_.base_url(); }
  const std::string& ca_pem() const { return http_.ca_pem(); }

  void set(Behaviour behaviour);
  Behaviour behaviour() const;
  // The eight scopes of a sign-in, joined.
  static std::string all_scopes();

  // A live refresh token of this fake for the identity's account.
  std::string mint_refresh_token(size_t length = 40);
  std::set<std::string> live_refresh_tokens() const;
  // Access tokens issued so far, in order.
  std::vector<std::string> access_tokens() const;
  // Requests made to `path`.
  size_t count(const std::string& path) const;

 private:
  struct Consent {
    std::string challenge;
    std::string redirect_uri;
    Identity identity;
    bool used = false;
  };
  FakeReply authorize(const FakeRequest& request);
  FakeReply token(const FakeRequest& request);
  FakeReply profile(const FakeRequest& request);
  std::string mint_locked(const char* kind, size_t length);
  std::string id_token_locked(const Identity& identity) const;

  FakeHttp http_;
  mutable std::mutex mu_;
  Behaviour behaviour_;
  std::map<std::string, Consent> codes_;
  std::map<std::string, Identity> refresh_owner_;  // live refresh tokens
  std::map<std::string, Identity> access_owner_;
  std::vector<std::string> access_order_;
  uint64_t serial_ = 0;
};

}  // namespace qm::testing
