// The account's handles on the store's key-value table and the credential
// store, and the steps that run their calls on the runtime's blocking
// workers. Every failure becomes an AccountError (code internal) that names
// the step's task, "store" or "keychain". A step that has started runs to
// its end even when its caller stops waiting; its result is then dropped.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/error.h"
#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "keys/split_secret.h"

namespace qm::account {

// The store's key-value table as the account reaches it. Called only on
// blocking workers, possibly several at once.
class AccountKv {
 public:
  virtual ~AccountKv() = default;
  virtual Result<std::optional<std::string>, std::string> get(std::string_view key) = 0;
  virtual Result<void, std::string> set(std::string_view key, std::string_view value) = 0;
  virtual Result<void, std::string> remove(std::string_view key) = 0;
  // Adds a signed-out app notice in one step under the store's own lock, so
  // no notice or seen mark written meanwhile is lost.
  virtual Result<void, std::string> add_signed_out_notice() = 0;
};

// The credential store service of the session secret.
inline constexpr const char* kSessionService = "tolvane-app.account";

// The session secret's store: split secrets of kSessionService by sub.
std::shared_ptr<keys::SecretStore> session_keychain(std::shared_ptr<keys::Keychain> keychain);

// Runs `work` on a blocking worker and waits for it or `stop`. "The <task>
// task failed: <why>" when it did not finish, "The <task> failed: <error>"
// when it answered an error.
template <class T>
Result<T, AccountError> blocking_task(Runtime& runtime, std::string_view task,
                                      std::function<Result<T, std::string>()> work,
                                      const CancellationToken& stop);

Result<std::optional<std::string>, AccountError> secret_get_blocking(
    Runtime& runtime, std::shared_ptr<keys::SecretStore> secrets, std::string account,
    const CancellationToken& stop);
Result<void, AccountError> secret_set_blocking(Runtime& runtime,
                                               std::shared_ptr<keys::SecretStore> secrets,
                                               std::string account, std::string secret,
                                               const CancellationToken& stop);
Result<void, AccountError> secret_delete_blocking(Runtime& runtime,
                                                  std::shared_ptr<keys::SecretStore> secrets,
                                                  std::string account,
                                                  const CancellationToken& stop);
Result<std::optional<std::string>, AccountError> kv_get_blocking(Runtime& runtime,
                                                                 std::shared_ptr<AccountKv> kv,
                                                                 std::string key,
                                                                 const CancellationToken& stop);
Result<void, AccountError> kv_set_blocking(Runtime& runtime, std::shared_ptr<AccountKv> kv,
                                           std::string key, std::string value,
                                           const CancellationToken& stop);
Result<void, AccountError> kv_delete_blocking(Runtime& runtime, std::shared_ptr<AccountKv> kv,
                                              std::string key, const CancellationToken& stop);
Result<void, AccountError> note_signed_out_blocking(Runtime& runtime, std::shared_ptr<AccountKv> kv,
                                                    const CancellationToken& stop);

}  // namespace qm::account
