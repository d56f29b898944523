// A Cognito user pool on 127.0.0.1 over TLS, in the identity provider API's
// JSON 1.1 form: it checks X-Amz-Target, ClientId and the content type, keeps
// unconfirmed and confirmed users, e-mails codes into a mailbox the tests
// read (6 digits to confirm, 8 to sign in), issues, rotates and revokes
// refresh tokens, and can be told to misbehave. Every request is recorded by
// the core (`http()`), which also carries the transport faults.
//
// Thread-safe: tests change its knobs while its threads serve.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "fake_http/fake_http.h"

namespace qm::testing {

enum class IdTokenShape { normal, without_email, other_sub, without_dot };

class FakeCognito {
 public:
  explicit FakeCognito(std::string client_id = "fake-client-id");

  FakeHttp& http() { return http_; }
  // The address clients post to ("https://127.0.0.1:<port>/").
  std::string endpoint() const { return http_.base_url() + "/"; }
  const std::string& client_id() const { return client_id_; }

  // A user; its sub is "sub-" and the address unless given.
  void add_user(const std::string& email, bool confirmed, std::string sub = {});
  bool confirmed(const std::string& email) const;
  std::string sub_of(const std::string& email) const;
  // The last code mailed to the address, or none.
  std::optional<std::string> last_code(const std::string& email) const;
  size_t mails(const std::string& email) const;
  // Every code mailed so far runs out.
  void expire_codes();
  // Every challenge session handed out so far runs out.
  void expire_sessions();

  // Knobs.
  void set_signup_closed(bool closed);
  void set_auto_sign_in(bool on);  // ConfirmSignUp answers a Session
  void set_new_challenge_on_wrong(bool on);
  // Wrong codes an address may try on one code. The one that reaches the
  // limit is refused with TooManyFailedAttemptsException at the sign-in
  // challenge, after which its session is spent ("Invalid session for the
  // user.", even for the right code); at ConfirmSignUp with
  // LimitExceededException ("Attempt limit exceeded, please try after some
  // time."), refused so until a new code is mailed. Either lock lifts with
  // the next code mailed.
  void set_max_failed_attempts(int n);
  // Codes an address may be mailed within kCodeWindow: a resend or a new
  // sign-in code past it is refused with LimitExceededException, as the
  // service throttles them.
  static constexpr std::chrono::minutes kCodeWindow{60};
  void set_code_limit(size_t n);
  void set_rotate_refresh(bool on);
  void set_refresh_token_length(size_t n);
  void set_id_token_shape(IdTokenShape shape);
  void set_expires_in(Json value);  // ExpiresIn as sent
  void set_email_case(bool upper);  // the id token's address in capitals
  // The next requests of an operation answered with this error type (and
  // HTTP status), as Cognito words a refusal.
  void refuse_next(const std::string& operation, std::string type, int status = 400,
                   std::string message = {}, int times = 1);

  // Tokens.
  bool live_access_token(const std::string& token) const;
  // The address a live access token was issued to, or none.
  std::optional<std::string> email_of_access_token(const std::string& token) const;
  // The token stops working at once, as a pool's global sign-out would do.
  void drop_access_token(const std::string& token);
  bool revoked(const std::string& refresh_token) const;
  std::string refresh_token_of(const std::string& email) const;  // the newest issued
  void revoke_all();
  // The operations named in the requests, in order.
  std::vector<std::string> operations() const;
  // The JSON body of each request of an operation, in order.
  std::vector<Json> bodies(const std::string& operation) const;

 private:
  struct User {
    std::string sub;
    bool confirmed = false;
  };
  struct Refusal {
    std::string type;
    int status = 400;
    std::string message;
    int times = 1;
  };
  FakeReply handle(const FakeRequest& request);
  FakeReply handle_locked(const std::string& op, const Json& body);
  std::string mail_code(const std::string& email, size_t digits);
  // Whether one more code may be mailed to the address now.
  bool code_allowed(const std::string& email);
  Json tokens_for(const std::string& email, bool with_refresh);
  bool code_matches(const std::string& email, const std::string& code, FakeReply* refusal);

  std::string client_id_;
  mutable std::mutex mutex_;
  std::map<std::string, User> users_;
  std::map<std::string, std::vector<std::string>> mailbox_;
  std::set<std::string> expired_codes_;
  std::map<std::string, std::string> sessions_;  // challenge session -> address
  std::set<std::string> expired_sessions_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> address
  std::map<std::string, std::string> newest_refresh_;  // address -> token
  std::set<std::string> revoked_;
  std::map<std::string, std::string> access_tokens_;  // token -> address
  std::map<std::string, int> failed_;
  std::set<std::string> locked_;  // addresses whose code is locked
  std::map<std::string, std::vector<std::chrono::steady_clock::time_point>> mailed_at_;
  size_t code_limit_ = 10;
  std::map<std::string, Refusal> refusals_;
  bool signup_closed_ = false;
  bool auto_sign_in_ = true;
  bool new_challenge_on_wrong_ = false;
  int max_failed_ = 3;
  bool rotate_ = false;
  size_t refresh_length_ = 64;
  IdTokenShape shape_ = IdTokenShape::normal;
  Json expires_in_ = 3600;
  bool email_upper_ = false;
  uint64_t counter_ = 0;
  FakeHttp http_;  // last: its threads stop before the state above goes
};

// URL-safe base64 without padding.
std::string base64url(std::string_view bytes);

}  // namespace qm::testing
