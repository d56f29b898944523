// The account service: the one object per process through which the user
// signs in with an e-mailed code, the session is kept (identity in the
// store, refresh token in the credential store, access token in memory
// only) and renewed, and access tokens are lent to the router client.
//
// Thread safety: shared by any number of threads. The sign-in in progress is
// behind a plain mutex held only to copy or replace it; the held session is
// behind the session lock, which sign-in's end, refresh, expiry and every
// sign-out hold across their requests and store steps, so they never
// interleave and at most one refresh runs at a time; a fresh token is read
// without any lock from a copy kept beside the session. Store and credential
// store calls run on the runtime's blocking workers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/api.h"
#include "account/blocking.h"
#include "account/cognito.h"
#include "account/config.h"
#include "account/error.h"
#include "account/fresh_token.h"
#include "account/records.h"
#include "account/session_lock.h"
#include "account/sign_in.h"
#include "base/runtime.h"
#include "router-client/router.h"

namespace qm::account {

inline constexpr const char* kActiveSub = "account.active_sub";
inline constexpr const char* kActiveEmail = "account.active_email";
inline constexpr const char* kAdoptedSub = "account.adopted_sub";
inline constexpr const char* kAdoptedEmail = "account.adopted_email";

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

enum class AccountStateKind { signed_out, removed, suspended, limit_reached, payment_required };
std::string_view account_state_word(AccountStateKind kind);
using StateNotifier = std::function<void(AccountStateKind)>;

struct PendingSignIn {
  std::string email;
  bool signing_up = false;
  std::optional<std::string> challenge_session;
};

struct CodeSent {
  std::string email;
  int digits = 6;
};

struct SignedIn {
  std::string email;
  std::string sub;
};

struct ActiveSession {
  std::string sub;
  std::string email;
  std::string access_token;
  std::chrono::steady_clock::time_point expires_at;
};

// Who is signed in as this computer knows it, without asking the network.
struct SessionView {
  bool enabled = false;
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<std::string> sub;
};

// A token with more than this left is answered from memory.
inline constexpr std::chrono::seconds kRefreshMargin{300};

struct AccountServiceParts {
  AccountConfig config;
  std::shared_ptr<keys::SecretStore> keychain;
  std::shared_ptr<AccountKv> store;
  Runtime* runtime = nullptr;
  // Only the trust of these settings is used.
  router::HttpSettings trust;
  // Each request to the user pool, from connecting to the reply's end.
  std::chrono::milliseconds request_limit = kCognitoRequestLimit;
  MonoClock clock;  // empty: the steady clock
};

class AccountService final : public router::RouterAuth {
 public:
  explicit AccountService(AccountServiceParts parts);

  const AccountConfig& config() const { return config_; }
  // Set once, before the service is shared.
  void set_state_notifier(StateNotifier notifier) { notifier_ = std::move(notifier); }
  void report_state(AccountStateKind kind) const;

  Result<CodeSent, AccountError> start_sign_in(std::string_view email,
                                               const CancellationToken& stop);
  Result<CodeSent, AccountError> resend_code(const CancellationToken& stop);
  Result<SignedIn, AccountError> submit_code(std::string_view code, const CancellationToken& stop);
  std::optional<PendingSignIn> pending() const;

  // The access token, refreshed first when 300 seconds or less are left.
  Result<std::string, AccountError> refresh(const CancellationToken& stop);
  // A refused token: when it is the held one, the next refresh renews it.
  void expire_token(const std::string& token, const CancellationToken& stop);
  // Even a token refreshed moments ago was refused: signs out.
  Result<void, AccountError> refused_fresh_token(const CancellationToken& stop);
  // The user's own sign-out.
  Result<void, AccountError> sign_out_command(const CancellationToken& stop);
  // A copy of the held session, taken under the session lock.
  std::optional<ActiveSession> held_session(const CancellationToken& stop);
  // The session as held or stored: a stored sub whose secret is gone is
  // forgotten. No request is made and no expiry looked at.
  Result<SessionView, AccountError> session_view(const CancellationToken& stop);

  // One call of the account API: at most two requests with the same body
  // bytes, the token renewed once after a 401 and the user signed out after
  // a second; a 2xx body (an empty one read as null) as the reply record,
  // every other status as its error, the blocking ones reported.
  template <class T>
  Result<T, AccountError> call_api(router::HttpMethod method,
                                   const std::vector<std::string>& segments,
                                   const std::optional<std::string>& body,
                                   const CancellationToken& stop) {
    auto text = call_api_text(method, segments, body, stop);
    if (!text) return Err(text.error());
    auto record = read_record<T>(*text);
    if (!record) return Err(AccountError::unreadable_reply());
    return std::move(record).value();
  }
  // The same, the successful body's text as it came.
  Result<std::string, AccountError> call_api_text(router::HttpMethod method,
                                                  const std::vector<std::string>& segments,
                                                  const std::optional<std::string>& body,
                                                  const CancellationToken& stop);

  // router::RouterAuth
  std::string api_base_url() const override;
  Result<std::string, router::RouterError> access_token(const CancellationToken& stop) override;
  void token_refused(const std::string& token, bool retried,
                     const CancellationToken& stop) override;
  void note_refusal(router::RouterCode code) override;

 private:
  using Guarded = std::optional<ActiveSession>;
  std::chrono::steady_clock::time_point now() const;
  Result<void, AccountError> finish_sign_in(const PendingSignIn& pending,
                                            const AuthenticationResult& result,
                                            const CancellationToken& stop);
  Result<void, AccountError> sign_out_locked(const CancellationToken& stop);
  Result<void, AccountError> forget_identity(const CancellationToken& stop);
  void update_pending_session(const std::string& email, bool signing_up,
                              std::optional<std::string> session);
  AccountError confirmed_needs_new_code(const std::string& email);
  Result<PendingSignIn, AccountError> pending_sign_in() const;

  Result<std::optional<std::string>, AccountError> kv_get(const char* key,
                                                          const CancellationToken& stop);
  Result<void, AccountError> kv_set(const char* key, std::string value,
                                    const CancellationToken& stop);

  AccountConfig config_;
  CognitoClient cognito_;
  router::HttpClient api_http_;
  std::shared_ptr<keys::SecretStore> keychain_;
  std::shared_ptr<AccountKv> store_;
  Runtime& runtime_;
  MonoClock clock_;
  mutable std::mutex pending_mutex_;
  std::optional<PendingSignIn> pending_;
  SessionLock session_lock_;
  void replace_session(Guarded session);
  // Changed and read under the session lock.
  Guarded session_;
  // The held token and its expiry, changed with the session; read by
  // anyone who only wants a fresh token, without a lock.
  FreshToken fresh_;
  StateNotifier notifier_;
};

// The expiry `seconds` after `from`, or none when the clock cannot hold it.
std::optional<std::chrono::steady_clock::time_point> expiry_after(
    std::chrono::steady_clock::time_point from, uint64_t seconds);

using ServiceOutcome = std::variant<std::shared_ptr<AccountService>, NotConfigured, ConfigError>;
// The service from the loaded settings, with the credential store's session
// entries and the given store.
ServiceOutcome account_service_from_config(ConfigOutcome settings,
                                           std::shared_ptr<keys::Keychain> keychain,
                                           std::shared_ptr<AccountKv> store, Runtime& runtime,
                                           router::HttpSettings trust);

}  // namespace qm::account
