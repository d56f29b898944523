/*
 * Runs the account sign-in: it sends and checks emailed codes, keeps the session, refreshes its
 * access token and signs out. A sign-in under way lives in `pending_` behind its own mutex;
 * start_sign_in fills it and submit_code turns it into a session through finish_sign_in. The
 * refresh token is kept in the keychain, the account's identity in the key-value store and the
 * access token in memory. Changes to `session_` are made under the session lock and copied to
 * `fresh_`, which refresh() reads first without that lock.
 */
#include "account/service.h"

#include "wipe.h"

#include "base/log.h"
#include "base/unicode.h"

namespace qm::account {

namespace {

constexpr const char* kTarget = "tolvane_account";
constexpr const char* kRouterTarget = "tolvane_account::router";

using Clock = std::chrono::steady_clock;

AccountError stopped() { return AccountError::stopped(); }

AccountError unexpected_reply() {
  return AccountError::make(RouterCode::internal,
                            "Quenmoor's sign-in service sent an unexpected reply.");
}

// Only A to Z change; the bytes of non-ASCII characters pass through untouched.
std::string ascii_lowered(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// For the log: only a refusal has a name, so other kinds of failure give an empty string.
std::string failure_kind(const CognitoFailure& failure) {
  return failure.kind == CognitoFailure::Kind::refused ? failure.name : std::string();
}

}  // namespace

std::string_view account_state_word(AccountStateKind kind) {
  switch (kind) {
    case AccountStateKind::signed_out:
      return "signed_out";
    case AccountStateKind::removed:
      return "removed";
    case AccountStateKind::suspended:
      return "suspended";
    case AccountStateKind::limit_reached:
      return "limit_reached";
    case AccountStateKind::payment_required:
      return "payment_required";
  }
  // Reached only by a value that is none of the enumerators.
  return "signed_out";
}

std::optional<Clock::time_point> expiry_after(Clock::time_point from, uint64_t seconds) {
  using Seconds = std::chrono::seconds;
  // Whole seconds left before the clock's largest time, rounded down, so adding up to that many
  // can't overflow. A lifetime of 3600 normally fits and gives `from` plus an hour; the largest
  // uint64_t doesn't and gives nothing.
  const auto room = std::chrono::duration_cast<Seconds>(Clock::time_point::max() - from).count();
  if (room < 0 || seconds > static_cast<uint64_t>(room)) return std::nullopt;
  return from + Seconds(static_cast<Seconds::rep>(seconds));
}

// The Cognito client is built from `config_`, not from the moved `parts.config`, so the class must
// declare `config_` before `cognito_`. `parts.trust` is used twice and therefore isn't moved, and
// `parts.runtime` must not be null.
AccountService::AccountService(AccountServiceParts parts)
    : config_(std::move(parts.config)),
      cognito_(cognito_endpoint_of(config_), config_.client_id, parts.trust, parts.request_limit),
      api_http_(account_http_settings(parts.trust, parts.request_limit)),
      keychain_(std::move(parts.keychain)),
      store_(std::move(parts.store)),
      runtime_(*parts.runtime),
      clock_(std::move(parts.clock)) {}

// The caller must hold the session lock: it protects `session_` and also keeps writers of `fresh_`
// one at a time, which that type needs.
void AccountService::replace_session(Guarded session) {
  // The token goes out of memory with its session, not just out of reach.
  if (session_) wipe(session_->access_token);
  session_ = std::move(session);
  // Keeps the lock-free copy in step with the session. A token too long for `fresh_` isn't held
  // there, and refresh() then answers from the session under the lock.
  if (session_)
    fresh_.store(session_->access_token, session_->expires_at);
  else
    fresh_.clear();
}

Clock::time_point AccountService::now() const { return clock_ ? clock_() : Clock::now(); }

void AccountService::report_state(AccountStateKind kind) const {
  if (notifier_) notifier_(kind);
}

// Hands out a copy, so callers can make slow network calls without holding the mutex.
std::optional<PendingSignIn> AccountService::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

Result<PendingSignIn, AccountError> AccountService::pending_sign_in() const {
  auto copy = pending();
  if (!copy)
    return Err(AccountError::make(RouterCode::bad_request,
                                  "Enter your email address again to get a code."));
  return std::move(*copy);
}

void AccountService::update_pending_session(const std::string& email, bool signing_up,
                                            std::optional<std::string> session) {
  std::lock_guard lock(pending_mutex_);
  // The caller was on the network without the mutex, and meanwhile the user may have signed in or
  // started again with another address. A late answer for the old address must not touch the new
  // record.
  if (!pending_ || pending_->email != email) return;
  pending_->signing_up = signing_up;
  pending_->challenge_session = std::move(session);
}

// Turns the record from a sign-up into a sign-in with no challenge session. Until resend_code gets
// one, submit_code answers that a new code is needed instead of trying to confirm the address
// again.
AccountError AccountService::confirmed_needs_new_code(const std::string& email) {
  update_pending_session(email, false, std::nullopt);
  return AccountError::make(LocalCode::new_code_needed,
                            "Your email is confirmed. Send a new code to finish signing in.");
}

Result<std::optional<std::string>, AccountError> AccountService::kv_get(
    const char* key, const CancellationToken& stop) {
  return kv_get_blocking(runtime_, store_, key, stop);
}

Result<void, AccountError> AccountService::kv_set(const char* key, std::string value,
                                                  const CancellationToken& stop) {
  return kv_set_blocking(runtime_, store_, key, std::move(value), stop);
}

// Deletes the sub first because refresh() and session_view() look it up first: if deleting the
// email then fails, they already see nobody signed in. The adopted sub and email stay, so this
// installation remains tied to its account.
Result<void, AccountError> AccountService::forget_identity(const CancellationToken& stop) {
  QM_TRY_VOID(kv_delete_blocking(runtime_, store_, kActiveSub, stop));
  return kv_delete_blocking(runtime_, store_, kActiveEmail, stop);
}

// ---- sign-in ----

Result<CodeSent, AccountError> AccountService::start_sign_in(std::string_view email,
                                                             const CancellationToken& stop) {
  // Whether the address has an account isn't known beforehand, so sign-up is tried first and the
  // refusal for an existing user leads to a sign-in.
  auto address = normalize_email(email);
  if (!address) return Err(address.error());
  // Refuses another address before any code is sent. It is an early check by email only;
  // finish_sign_in makes the decision by sub.
  auto adopted = kv_get(kAdoptedEmail, stop);
  if (!adopted) return Err(adopted.error());
  if (*adopted && !same_address(**adopted, *address))
    return Err(adopted_by_other_message(**adopted));
  // Starts out as a new sign-up with a 6-digit code; only the branch for a confirmed user changes
  // that to a sign-in with 8 digits.
  PendingSignIn record{*address, true, std::nullopt};
  int digits = 6;
  auto signed_up = cognito_.sign_up(*address, stop);
  if (signed_up) {
    record.challenge_session = signed_up->session;
  } else if (signed_up.error().refused_as("UsernameExistsException")) {
    auto session = cognito_.initiate_auth(*address, stop);
    if (session) {
      record = {*address, false, std::move(session).value()};
      digits = 8;
    } else if (session.error().refused_as("UserNotConfirmedException")) {
      // The user signed up earlier but never confirmed, so this remains a sign-up: the record
      // keeps `signing_up` true, no session and 6 digits.
      auto resent = cognito_.resend_confirmation_code(*address, stop);
      if (!resent) return Err(cognito_error_message(resent.error(), CognitoStep::email));
    } else {
      return Err(initiate_auth_error_message(session.error()));
    }
  } else {
    return Err(cognito_error_message(signed_up.error(), CognitoStep::email));
  }
  {
    // Stored only once a code has been sent; on a failure above, an earlier pending sign-in is
    // left as it was.
    std::lock_guard lock(pending_mutex_);
    pending_ = record;
  }
  return CodeSent{*address, digits};
}

Result<CodeSent, AccountError> AccountService::resend_code(const CancellationToken& stop) {
  auto record = pending_sign_in();
  if (!record) return Err(record.error());
  if (!record->signing_up) {
    // A sign-in has no resend of its own: starting it again sends the code and gives a new
    // challenge session, which must replace the old one.
    auto session = cognito_.initiate_auth(record->email, stop);
    if (!session) return Err(initiate_auth_error_message(session.error()));
    update_pending_session(record->email, false, std::move(session).value());
    return CodeSent{record->email, 8};
  }
  auto resent = cognito_.resend_confirmation_code(record->email, stop);
  if (!resent) return Err(cognito_error_message(resent.error(), CognitoStep::email));
  // Resending a confirmation code brings no new session, so the one held is written back
  // unchanged.
  update_pending_session(record->email, true, record->challenge_session);
  return CodeSent{record->email, 6};
}

Result<SignedIn, AccountError> AccountService::submit_code(std::string_view code_text,
                                                           const CancellationToken& stop) {
  // Checked before anything else, so a malformed code costs no network call and leaves the pending
  // sign-in alone.
  auto code = clean_code(code_text);
  if (!code) return Err(code.error());
  auto record = pending_sign_in();
  if (!record) return Err(record.error());
  const std::string& email = record->email;
  std::optional<AuthenticationResult> tokens;
  if (!record->signing_up) {
    // Happens after confirmed_needs_new_code has cleared the session: without one there is no
    // challenge to answer.
    if (!record->challenge_session)
      return Err(
          AccountError::make(LocalCode::new_code_needed, "Send a new code to finish signing in."));
    auto reply = cognito_.respond_to_challenge(email, *code, *record->challenge_session, stop);
    if (!reply) return Err(cognito_error_message(reply.error(), CognitoStep::code));
    if (reply->authentication_result) {
      tokens = std::move(reply->authentication_result);
    } else if (reply->challenge_name == "EMAIL_OTP" && reply->session) {
      // Being asked for the code again means it was wrong. The new session has to be saved because
      // the next attempt must answer this challenge, not the previous one.
      update_pending_session(email, false, reply->session);
      return Err(wrong_code_error());
    } else {
      return Err(unexpected_reply());
    }
  } else {
    auto confirmed = cognito_.confirm_sign_up(email, *code, record->challenge_session, stop);
    if (!confirmed) {
      // Taken to mean that the address is already confirmed, so the user is sent on to a sign-in
      // code rather than told the code was wrong.
      if (confirmed.error().refused_as("NotAuthorizedException"))
        return Err(confirmed_needs_new_code(email));
      return Err(cognito_error_message(confirmed.error(), CognitoStep::code));
    }
    // Without a session the confirmation can't carry on into a sign-in, so a second code is
    // needed.
    if (!confirmed->session) return Err(confirmed_needs_new_code(email));
    auto signed_in = cognito_.initiate_auth_after_confirm(email, *confirmed->session, stop);
    if (!signed_in) {
      if (signed_in.error().kind == CognitoFailure::Kind::unreachable) {
        // The address is confirmed by now even though the sign-in didn't get through. The record
        // must move on, or a retry would confirm a second time; the user still sees the network
        // error.
        update_pending_session(email, false, std::nullopt);
        return Err(unreachable_error(signed_in.error()));
      }
      return Err(confirmed_needs_new_code(email));
    }
    if (!signed_in->authentication_result) return Err(confirmed_needs_new_code(email));
    tokens = std::move(signed_in->authentication_result);
  }
  QM_TRY_VOID(finish_sign_in(*record, *tokens, stop));
  // Can be used without a test because finish_sign_in has already refused an unreadable ID token.
  auto claims = id_token_claims(tokens->id_token);
  const std::string address = claims->email.empty() ? email : ascii_lowered(claims->email);
  return SignedIn{address, claims->sub};
}

Result<void, AccountError> AccountService::finish_sign_in(const PendingSignIn& record,
                                                          const AuthenticationResult& result,
                                                          const CancellationToken& stop) {
  const auto claims = id_token_claims(result.id_token);
  if (!claims)
    return Err(AccountError::make(RouterCode::internal,
                                  "Quenmoor's sign-in service sent an unreadable sign-in."));
  // Without a refresh token the sign-in would end with its first access token, so it is refused
  // before anything is stored.
  if (!result.refresh_token)
    return Err(AccountError::make(RouterCode::internal,
                                  "Quenmoor's sign-in service sent no lasting sign-in."));
  const std::string address = claims->email.empty() ? record.email : ascii_lowered(claims->email);
  // Held to the end, so no refresh or sign-out can come between the keychain, the store and the
  // session in memory.
  auto guard = session_lock_.acquire(stop);
  if (!guard) return Err(stopped());
  auto adopted_sub = kv_get(kAdoptedSub, stop);
  if (!adopted_sub) return Err(adopted_sub.error());
  // The first account to sign in is adopted, and any other sub is turned away here. Its new
  // refresh token is revoked since it won't be kept; if that fails, it is only logged and the
  // refusal stands.
  if (*adopted_sub && **adopted_sub != claims->sub) {
    auto revoked = cognito_.revoke_token(*result.refresh_token, stop);
    if (!revoked)
      log::warn(kTarget, "revoking a refused sign-in failed",
                {{"kind", failure_kind(revoked.error())}});
    {
      std::lock_guard lock(pending_mutex_);
      pending_.reset();
    }
    auto adopted_email = kv_get(kAdoptedEmail, stop);
    if (!adopted_email) return Err(adopted_email.error());
    return Err(adopted_by_other_message(adopted_email->value_or("")));
  }
  // Worked out before the first write, so a lifetime the clock can't hold leaves nothing half
  // stored.
  const auto expires_at = expiry_after(now(), result.expires_in);
  if (!expires_at) return Err(unexpected_reply());
  // The secret goes in before the active sub, because a stored sub without a secret is treated as
  // signed out.
  QM_TRY_VOID(secret_set_blocking(runtime_, keychain_, claims->sub, *result.refresh_token, stop));
  // Written only by the first sign-in; later ones by the same account leave the adopted identity
  // as it is.
  if (!*adopted_sub) {
    QM_TRY_VOID(kv_set(kAdoptedSub, claims->sub, stop));
    QM_TRY_VOID(kv_set(kAdoptedEmail, address, stop));
  }
  QM_TRY_VOID(kv_set(kActiveSub, claims->sub, stop));
  QM_TRY_VOID(kv_set(kActiveEmail, address, stop));
  // Comes last, so a failed write above never leaves a new session in memory that the store
  // doesn't know.
  replace_session(ActiveSession{claims->sub, address, result.access_token, *expires_at});
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  log::info(kTarget, "signed in to Quenmoor");
  return {};
}

// ---- refresh and sign-out ----

Result<std::string, AccountError> AccountService::refresh(const CancellationToken& stop) {
  // A fresh token is answered from the copy beside the session, which every
  // change of the session rewrites under the session lock: this read sees
  // the session before or after any change.
  if (auto token = fresh_.read(now() + kRefreshMargin)) return std::move(*token);
  auto guard = session_lock_.acquire(stop);
  if (!guard) return Err(stopped());
  // Looked at again under the lock: another thread may have refreshed while this one waited, and a
  // second request would be wasted.
  if (session_ && session_->expires_at > now() + kRefreshMargin) return session_->access_token;
  std::string sub;
  std::optional<std::string> email;
  if (session_) {
    sub = session_->sub;
    email = session_->email;
  } else {
    // With no session in memory, as after a restart, the stored sub says whose secret to fetch;
    // the email is read later, when it is needed.
    auto stored = kv_get(kActiveSub, stop);
    if (!stored) return Err(stored.error());
    if (!*stored) return Err(AccountError::sign_in_needed());
    sub = **stored;
  }
  auto secret = secret_get_blocking(runtime_, keychain_, sub, stop);
  if (!secret) return Err(secret.error());
  std::string unused;
  // Needs a string to refer to, hence the empty stand-by. From here on each way out of the
  // function wipes the secret.
  WipeOnExit wiped(*secret ? **secret : unused);
  // A sub whose secret is gone can't be refreshed, so what is left of the identity is cleared and
  // the user counts as signed out.
  if (!*secret) {
    replace_session(std::nullopt);
    QM_TRY_VOID(forget_identity(stop));
    report_state(AccountStateKind::signed_out);
    return Err(AccountError::sign_in_needed());
  }
  // Stop is checked right before the request goes out; a request under
  // way ends with the caller's token.
  if (stop.cancelled()) return Err(stopped());
  auto reply = cognito_.refresh(**secret, stop);
  if (!reply) {
    const CognitoFailure& failure = reply.error();
    // Only these two refusals end the sign-in. An unreachable service or any other error keeps the
    // session, secret and identity, so a later call can try again.
    if (failure.refused_as("NotAuthorizedException") ||
        failure.refused_as("UserNotFoundException")) {
      log::warn(kTarget, "the refresh token was rejected; signing out", {{"kind", failure.name}});
      replace_session(std::nullopt);
      QM_TRY_VOID(secret_delete_blocking(runtime_, keychain_, sub, stop));
      QM_TRY_VOID(forget_identity(stop));
      (void)note_signed_out_blocking(runtime_, store_, stop);
      report_state(AccountStateKind::signed_out);
      return Err(AccountError::make(RouterCode::unauthenticated,
                                    "Your Quenmoor sign-in has ended. Sign in again."));
    }
    if (failure.kind == CognitoFailure::Kind::unreachable) return Err(unreachable_error(failure));
    if (failure.kind == CognitoFailure::Kind::refused)
      return Err(sign_in_service_failed(failure.name));
    return Err(sign_in_service_failed(""));
  }
  if (!reply->authentication_result) return Err(sign_in_service_failed(""));
  const AuthenticationResult& result = *reply->authentication_result;
  // Only a readable ID token that names another sub is refused; one that can't be read doesn't
  // stop the refresh.
  if (const auto claims = id_token_claims(result.id_token); claims && claims->sub != sub)
    return Err(AccountError::make(RouterCode::internal,
                                  "Quenmoor's sign-in service returned a different account."));
  // A lifetime the clock cannot hold is a reply this version cannot use.
  if (!expiry_after(now(), result.expires_in)) return Err(sign_in_service_failed(""));
  // A replacement refresh token is saved before the new session is used, since the next refresh
  // will read it from the keychain. If the reply has none, the stored one stays.
  if (result.refresh_token)
    QM_TRY_VOID(secret_set_blocking(runtime_, keychain_, sub, *result.refresh_token, stop));
  if (!email) {
    auto stored = kv_get(kActiveEmail, stop);
    if (!stored) return Err(stored.error());
    email = stored->value_or("");
  }
  // Taken again because the keychain and store calls above took time, so the lifetime has to be
  // checked once more against the later moment.
  const auto moment = now();
  const auto expires_at = expiry_after(moment, result.expires_in);
  if (!expires_at) return Err(sign_in_service_failed(""));
  replace_session(ActiveSession{sub, *email, result.access_token, *expires_at});
  return result.access_token;
}

void AccountService::expire_token(const std::string& token, const CancellationToken& stop) {
  auto guard = session_lock_.acquire(stop);
  if (!guard) return;
  // Compared by value because the refusal may arrive after another thread has refreshed; the newer
  // token must not be expired for the old one's sake.
  if (session_ && session_->access_token == token) {
    // The session keeps its sub and email, so the next refresh() skips the store and goes to the
    // keychain for a new token.
    session_->expires_at = now();
    fresh_.clear();
  }
}

// The caller must hold the session lock. What is needed from the session is copied before
// replace_session clears it, and it is cleared first so that a failure further down still leaves
// no access token in use.
Result<void, AccountError> AccountService::sign_out_locked(const CancellationToken& stop) {
  const bool held = session_.has_value();
  std::string sub = held ? session_->sub : std::string();
  replace_session(std::nullopt);
  if (!held) {
    auto stored = kv_get(kActiveSub, stop);
    if (!stored) return Err(stored.error());
    // Nobody is recorded as signed in, but an email left by an interrupted deletion may remain, so
    // both keys are deleted anyway.
    if (!*stored) return forget_identity(stop);
    sub = **stored;
  }
  auto secret = secret_get_blocking(runtime_, keychain_, sub, stop);
  if (!secret) return Err(secret.error());
  if (*secret) {
    WipeOnExit wiped(**secret);
    // A failed revocation is logged and the sign-out goes on, so it also works without a
    // connection.
    auto revoked = cognito_.revoke_token(**secret, stop);
    if (!revoked)
      log::warn(kTarget, "revoking the refresh token failed",
                {{"kind", failure_kind(revoked.error())}});
  }
  // The secret goes before the identity: if deleting it fails, the stored sub remains and a later
  // sign-out can still find the secret.
  QM_TRY_VOID(secret_delete_blocking(runtime_, keychain_, sub, stop));
  return forget_identity(stop);
}

// The lock's block ends before the report, so the notifier runs without it. If the sign-out fails,
// nothing is reported.
Result<void, AccountError> AccountService::refused_fresh_token(const CancellationToken& stop) {
  {
    auto guard = session_lock_.acquire(stop);
    if (!guard) return Err(stopped());
    log::warn(kTarget, "the account API refused a fresh access token; signing out");
    QM_TRY_VOID(sign_out_locked(stop));
    (void)note_signed_out_blocking(runtime_, store_, stop);
  }
  report_state(AccountStateKind::signed_out);
  return {};
}

// Also drops a sign-in still waiting for its code. It reports no state, unlike the sign-outs the
// service starts by itself.
Result<void, AccountError> AccountService::sign_out_command(const CancellationToken& stop) {
  auto guard = session_lock_.acquire(stop);
  if (!guard) return Err(stopped());
  {
    std::lock_guard lock(pending_mutex_);
    pending_.reset();
  }
  return sign_out_locked(stop);
}

// Nothing comes back both when there is no session and when the wait for the lock was stopped. The
// copy includes the access token.
std::optional<ActiveSession> AccountService::held_session(const CancellationToken& stop) {
  auto guard = session_lock_.acquire(stop);
  if (!guard) return std::nullopt;
  return session_;
}

Result<SessionView, AccountError> AccountService::session_view(const CancellationToken& stop) {
  {
    // The lock covers only the look at memory; the store and keychain are read after it is
    // released.
    auto guard = session_lock_.acquire(stop);
    if (!guard) return Err(stopped());
    if (session_) return SessionView{true, true, session_->email, session_->sub};
  }
  auto sub = kv_get(kActiveSub, stop);
  if (!sub) return Err(sub.error());
  if (!*sub) return SessionView{true, false, std::nullopt, std::nullopt};
  auto secret = secret_get_blocking(runtime_, keychain_, **sub, stop);
  if (!secret) return Err(secret.error());
  // Whether someone is signed in is judged by the secret being there, without asking the server. A
  // sub without one is cleaned up, as in refresh().
  if (!*secret) {
    QM_TRY_VOID(forget_identity(stop));
    return SessionView{true, false, std::nullopt, std::nullopt};
  }
  wipe(**secret);  // only whether there is one was asked
  auto email = kv_get(kActiveEmail, stop);
  if (!email) return Err(email.error());
  return SessionView{true, true, email->value_or(""), **sub};
}

// ---- router access ----

std::string AccountService::api_base_url() const {
  return std::string(unicode::trim_white_space(config_.api_base_url));
}

Result<std::string, router::RouterError> AccountService::access_token(
    const CancellationToken& stop) {
  auto token = refresh(stop);
  if (token) return std::move(token).value();
  const AccountError& error = token.error();
  // Only a missing or ended sign-in becomes a block, which carries its message separately; other
  // failures go on as plain text with the code word in brackets.
  if (error.is(RouterCode::unauthenticated))
    return Err(router::RouterError::blocked(
        router::AccountBlocked{"unauthenticated", error.message, std::nullopt}));
  return Err(router::RouterError::plain(error.text()));
}

void AccountService::token_refused(const std::string& token, bool retried,
                                   const CancellationToken& stop) {
  // The first refusal only expires the token, so the next access_token() call fetches a new one.
  // If the retry with that is refused too, refreshing doesn't help and the user is signed out.
  if (!retried) {
    expire_token(token, stop);
    return;
  }
  auto signed_out = refused_fresh_token(stop);
  if (!signed_out)
    log::warn(kRouterTarget,
              "signing out after a refused token failed: " + signed_out.error().text());
}

void AccountService::note_refusal(router::RouterCode code) {
  switch (code) {
    case RouterCode::removed:
      report_state(AccountStateKind::removed);
      break;
    case RouterCode::suspended:
      report_state(AccountStateKind::suspended);
      break;
    case RouterCode::limit_reached:
      report_state(AccountStateKind::limit_reached);
      break;
    case RouterCode::payment_required:
      report_state(AccountStateKind::payment_required);
      break;
    // Other refusals say nothing about the state of the account, so the notifier isn't called.
    default:
      break;
  }
}

ServiceOutcome account_service_from_config(ConfigOutcome settings,
                                           std::shared_ptr<keys::Keychain> keychain,
                                           std::shared_ptr<AccountKv> store, Runtime& runtime,
                                           router::HttpSettings trust) {
  // A bad or absent configuration is passed on as its own outcome and no service is built. Past
  // these two tests the variant must hold an AccountConfig, which the std::get below relies on.
  if (auto* error = std::get_if<ConfigError>(&settings)) return std::move(*error);
  if (std::holds_alternative<NotConfigured>(settings)) return NotConfigured{};
  AccountServiceParts parts;
  parts.config = std::get<AccountConfig>(std::move(settings));
  parts.keychain = session_keychain(std::move(keychain));
  parts.store = std::move(store);
  parts.runtime = &runtime;
  parts.trust = std::move(trust);
  return std::make_shared<AccountService>(std::move(parts));
}

}  // namespace qm::account
