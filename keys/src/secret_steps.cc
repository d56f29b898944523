/*
 * Runs a secret store's get, set and remove through the runtime's run_blocking, passing on the
 * caller's cancellation token. Each function packs the store and its arguments into a closure and
 * returns the outcome of running it, so a KeyError arrives inside the StepOutcome, in the Result
 * that the store returned.
 */
#include "keys/secret_steps.h"

namespace qm::keys {

StepOutcome<Result<std::optional<std::string>, KeyError>> secret_get_blocking(
    Runtime& runtime, std::shared_ptr<SecretStore> secrets, std::string account,
    const CancellationToken& stop) {
  // The closure owns the account text and a share of the store, so it holds no reference to the
  // caller's variables.
  return runtime.run_blocking([secrets = std::move(secrets),
                               account = std::move(account)] { return secrets->get(account); },
                              stop);
}

StepOutcome<Result<void, KeyError>> secret_set_blocking(Runtime& runtime,
                                                        std::shared_ptr<SecretStore> secrets,
                                                        std::string account, std::string secret,
                                                        const CancellationToken& stop) {
  return runtime.run_blocking(
      [secrets = std::move(secrets), account = std::move(account), secret = std::move(secret)] {
        return secrets->set(account, secret);
      },
      stop);
}

StepOutcome<Result<void, KeyError>> secret_delete_blocking(Runtime& runtime,
                                                           std::shared_ptr<SecretStore> secrets,
                                                           std::string account,
                                                           const CancellationToken& stop) {
  return runtime.run_blocking([secrets = std::move(secrets),
                               account = std::move(account)] { return secrets->remove(account); },
                              stop);
}

}  // namespace qm::keys
