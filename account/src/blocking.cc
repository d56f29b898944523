/*
 * Moves keychain and store access onto the runtime's blocking work and folds each way it can fail
 * into one AccountError. The secret_ and kv_ functions wrap a single store call in a closure and
 * hand it to blocking_task, which runs it under the caller's token and unwraps the outcome.
 * Keychain errors first become text through key_result, since blocking_task takes work that fails
 * with a string.
 */
#include "account/blocking.h"

namespace qm::account {

namespace {

template <class T>
Result<T, std::string> key_result(Result<T, keys::KeyError> result) {
  if (!result) return Err(result.error().full_text());
  // A void result has no value to move out, so success is built afresh; blocking_task ends the
  // same way.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(result).value();
}

}  // namespace

// Ties the store to kSessionService, so the functions below name only the account within it.
std::shared_ptr<keys::SecretStore> session_keychain(std::shared_ptr<keys::Keychain> keychain) {
  return keys::shared_secret_store(std::move(keychain), kSessionService);
}

// There are two layers to unwrap: whether the task ran to its end, and whether the work it did
// succeeded. A panic is tested before the general failure, which would otherwise report it as
// cancelled. With the task name "store", work that fails with "disk full" gives "The store failed:
// disk full", while a stopped task gives "The store task failed: cancelled".
template <class T>
Result<T, AccountError> blocking_task(Runtime& runtime, std::string_view task,
                                      std::function<Result<T, std::string>()> work,
                                      const CancellationToken& stop) {
  auto outcome = runtime.run_blocking(std::move(work), stop);
  const std::string name(task);
  if (outcome.is_panicked())
    return Err(AccountError::make(RouterCode::internal,
                                  "The " + name + " task failed: " + outcome.panic_text()));
  if (!outcome.ok())
    return Err(AccountError::make(RouterCode::internal, "The " + name + " task failed: cancelled"));
  auto result = std::move(outcome).value();
  if (!result)
    return Err(
        AccountError::make(RouterCode::internal, "The " + name + " failed: " + result.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(result).value();
}

// The template's body lives in this source file, so other files can link only against the types
// instantiated here. A new result type used elsewhere needs its own line.
template Result<std::optional<std::string>, AccountError> blocking_task(
    Runtime&, std::string_view, std::function<Result<std::optional<std::string>, std::string>()>,
    const CancellationToken&);
template Result<void, AccountError> blocking_task(Runtime&, std::string_view,
                                                  std::function<Result<void, std::string>()>,
                                                  const CancellationToken&);

// An empty optional is a success that found no value; only a failed read is an error.
Result<std::optional<std::string>, AccountError> secret_get_blocking(
    Runtime& runtime, std::shared_ptr<keys::SecretStore> secrets, std::string account,
    const CancellationToken& stop) {
  return blocking_task<std::optional<std::string>>(
      runtime, "keychain",
      [secrets = std::move(secrets), account = std::move(account)] {
        return key_result(secrets->get(account));
      },
      stop);
}

// The closure owns the store pointer and both strings, so the work refers to nothing of the
// caller's. It has to stay copyable, because std::function takes no move-only captures.
Result<void, AccountError> secret_set_blocking(Runtime& runtime,
                                               std::shared_ptr<keys::SecretStore> secrets,
                                               std::string account, std::string secret,
                                               const CancellationToken& stop) {
  return blocking_task<void>(
      runtime, "keychain",
      [secrets = std::move(secrets), account = std::move(account), secret = std::move(secret)] {
        return key_result(secrets->set(account, secret));
      },
      stop);
}

Result<void, AccountError> secret_delete_blocking(Runtime& runtime,
                                                  std::shared_ptr<keys::SecretStore> secrets,
                                                  std::string account,
                                                  const CancellationToken& stop) {
  return blocking_task<void>(
      runtime, "keychain",
      [secrets = std::move(secrets), account = std::move(account)] {
        return key_result(secrets->remove(account));
      },
      stop);
}

// The store's errors are already strings, so the kv functions return them to blocking_task as they
// are, without key_result.
Result<std::optional<std::string>, AccountError> kv_get_blocking(Runtime& runtime,
                                                                 std::shared_ptr<AccountKv> kv,
                                                                 std::string key,
                                                                 const CancellationToken& stop) {
  return blocking_task<std::optional<std::string>>(
      runtime, "store", [kv = std::move(kv), key = std::move(key)] { return kv->get(key); }, stop);
}

Result<void, AccountError> kv_set_blocking(Runtime& runtime, std::shared_ptr<AccountKv> kv,
                                           std::string key, std::string value,
                                           const CancellationToken& stop) {
  return blocking_task<void>(
      runtime, "store",
      [kv = std::move(kv), key = std::move(key), value = std::move(value)] {
        return kv->set(key, value);
      },
      stop);
}

Result<void, AccountError> kv_delete_blocking(Runtime& runtime, std::shared_ptr<AccountKv> kv,
                                              std::string key, const CancellationToken& stop) {
  return blocking_task<void>(
      runtime, "store", [kv = std::move(kv), key = std::move(key)] { return kv->remove(key); },
      stop);
}

// Takes no key or value: the store's own method decides what is recorded.
Result<void, AccountError> note_signed_out_blocking(Runtime& runtime, std::shared_ptr<AccountKv> kv,
                                                    const CancellationToken& stop) {
  return blocking_task<void>(
      runtime, "store", [kv = std::move(kv)] { return kv->add_signed_out_notice(); }, stop);
}

}  // namespace qm::account
