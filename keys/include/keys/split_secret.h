// Secrets of any length in a credential store whose entries hold at most 1280
// UTF-16 code units. A secret that fits (and does not begin with the marker
// "qm-parts:") is one entry; a longer one is cut between characters into
// parts: part 0 goes into the main entry as "qm-parts:<n>:<part 0>" and part i
// into the entry "<account>#<i>". Parts are always written before the main
// entry, so a reader never sees a count that names parts not yet written.
//
// Writers and deleters of one (service, account) are serialised within the
// process; readers take no lock (a read during another process's write can
// see a mix of parts). Errors are the credential store's, passed on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keys/keychain.h"

namespace qm::keys {

inline constexpr std::string_view kPartsMarker = "qm-parts:";

std::string part_entry_name(std::string_view account, uint64_t index);
// Parts of at most 1266 units (part 0) and 1280 units (the others).
std::vector<std::string> split_into_parts(std::string_view text);

Result<std::optional<std::string>, KeyError> split_secret_get(Keychain& keychain,
                                                              std::string_view service,
                                                              std::string_view account);
Result<void, KeyError> split_secret_set(Keychain& keychain, std::string_view service,
                                        std::string_view account, std::string_view secret);
// Deletes the part entries from `first_index` up to the first one missing.
Result<void, KeyError> split_secret_delete_parts(Keychain& keychain, std::string_view service,
                                                 std::string_view account, uint64_t first_index);
Result<void, KeyError> split_secret_delete(Keychain& keychain, std::string_view service,
                                           std::string_view account);

// What one subsystem holds of the credential store: the secrets of its
// service, of any length.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<std::optional<std::string>, KeyError> get(std::string_view account) = 0;
  virtual Result<void, KeyError> set(std::string_view account, std::string_view secret) = 0;
  virtual Result<void, KeyError> remove(std::string_view account) = 0;
};

// The SecretStore of one service over a keychain, through the split-secret
// operations.
class KeychainSecretStore final : public SecretStore {
 public:
  KeychainSecretStore(Keychain& keychain, std::string service)
      : keychain_(keychain), service_(std::move(service)) {}
  Result<std::optional<std::string>, KeyError> get(std::string_view account) override {
    return split_secret_get(keychain_, service_, account);
  }
  Result<void, KeyError> set(std::string_view account, std::string_view secret) override {
    return split_secret_set(keychain_, service_, account, secret);
  }
  Result<void, KeyError> remove(std::string_view account) override {
    return split_secret_delete(keychain_, service_, account);
  }

 private:
  Keychain& keychain_;
  std::string service_;
};

// A SecretStore of one service that shares the keychain it is bound to.
std::shared_ptr<SecretStore> shared_secret_store(std::shared_ptr<Keychain> keychain,
                                                 std::string service);

}  // namespace qm::keys
