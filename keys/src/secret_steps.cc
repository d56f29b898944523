#include "keys/secret_steps.h"

namespace qm::keys {
namespace {

class SharedSecretStore final : public SecretStore {
 public:
  SharedSecretStore(std::shared_ptr<Keychain> keychain, std::string service)
      : keychain_(std::move(keychain)), store_(*keychain_, std::move(service)) {}
  Result<std::optional<std::string>, KeyError> get(std::string_view account) override {
    return store_.get(account);
  }
  Result<void, KeyError> set(std::string_view account, std::string_view secret) override {
    return store_.set(account, secret);
  }
  Result<void, KeyError> remove(std::string_view account) override {
    return store_.remove(account);
  }

 private:
  std::shared_ptr<Keychain> keychain_;
  KeychainSecretStore store_;
};

}  // namespace

std::shared_ptr<SecretStore> shared_secret_store(std::shared_ptr<Keychain> keychain,
                                                 std::string service) {
  return std::make_shared<SharedSecretStore>(std::move(keychain), std::move(service));
}

StepOutcome<Result<std::optional<std::string>, KeyError>> secret_get_blocking(
    Runtime& runtime, std::shared_ptr<SecretStore> secrets, std::string account,
    const CancellationToken& stop) {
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
