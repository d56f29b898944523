// The Microsoft connector's access tokens: an account's token from the
// cache, else its refresh token redeemed at the token endpoint under the
// one Microsoft token lock, the rotated refresh token written back before
// the new access token is cached or used.
//
// A connector holds no account data and no token; it is immutable and may
// be used from any number of threads at once. Its calls block the calling
// task (on the runtime's long pool); the keychain is read and written on
// blocking workers while the task waits, holding the lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/cancellation.h"
#include "base/result.h"
#include "base/runtime.h"
#include "connectors_microsoft/app.h"
#include "keys/keychain.h"

namespace qm::connectors::microsoft {

inline constexpr const char* kKeychainTaskFailed = "keychain task failed";

class MicrosoftConnector {
 public:
  MicrosoftConnector(MicrosoftSettings settings, std::shared_ptr<keys::Keychain> keychain,
                     Runtime& runtime)
      : settings_(std::move(settings)), keychain_(std::move(keychain)), runtime_(runtime) {}

  const MicrosoftSettings& settings() const { return settings_; }

  // The account's access token, with an app made for this call.
  Result<std::string, MicrosoftError> access_token(std::string_view account_id,
                                                   const CancellationToken& stop = {}) const;
  // The account's access token. The keychain entry is addressed with the
  // id as given; the cache and the disconnected record with it lower-cased.
  Result<std::string, MicrosoftError> refresh(const MicrosoftApp& app, std::string_view account_id,
                                              const CancellationToken& stop = {}) const;

 private:
  MicrosoftSettings settings_;
  std::shared_ptr<keys::Keychain> keychain_;
  Runtime& runtime_;
};

}  // namespace qm::connectors::microsoft
