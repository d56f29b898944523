// What the connection commands share: a provider's stored accounts, and the
// three blocking steps a connector's sign-in command awaits while it runs on
// the asynchronous runtime (the store opened, the Google accounts read, the
// Microsoft configuration read). Each step hands its one call to a blocking
// worker, so a sign-in that waits minutes for the browser holds none; a
// worker that panicked or was cancelled answers its prefix and the
// runtime's description.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "desktop/app/runtime.h"
#include "store/store.h"

namespace qm::desktop {

class StoreCell;

inline constexpr const char* kStoreTaskFailed = "Store task failed: ";
inline constexpr const char* kGoogleStatusTaskFailed = "Google status task failed: ";
inline constexpr const char* kMicrosoftStatusTaskFailed = "Microsoft status task failed: ";

// The stored accounts of `provider` in their stored order. A list that cannot
// be read is logged and counts as none, so a settings page still opens.
std::vector<store::ConnectedAccount> provider_accounts(store::Store& store,
                                                       std::string_view provider);

// Whether this build carries a Microsoft application registration: it does
// not, so Microsoft sign-in is off while stored accounts are still listed.
bool microsoft_app_configured();

struct MicrosoftConfig {
  bool configured = false;
  std::vector<store::ConnectedAccount> accounts;
};

Result<std::shared_ptr<store::Store>, std::string> open_store_blocking(
    Runtime& runtime, std::shared_ptr<StoreCell> cell);
Result<std::vector<store::ConnectedAccount>, std::string> google_accounts_blocking(
    Runtime& runtime, std::shared_ptr<store::Store> store);
Result<MicrosoftConfig, std::string> microsoft_config_blocking(Runtime& runtime,
                                                               std::shared_ptr<store::Store> store);

}  // namespace qm::desktop
