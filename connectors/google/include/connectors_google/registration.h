// The Google connector in a turn's registry of mail and calendar back ends:
// one connector for the turn, registered as both under "google", whatever
// accounts are connected (an operation for an account without a usable
// sign-in fails then, for that account alone). Registration also takes out
// of the record of disconnected accounts each address that was connected
// again since. Runs inside the turn's setup; any thread.
#pragma once

#include <memory>
#include <vector>

#include "base/runtime.h"
#include "connectors_google/client_config.h"
#include "connectors_google/connector.h"
#include "keys/keychain.h"
#include "mail/accounts.h"
#include "store/accounts.h"

namespace qm::connectors::google {

// What a connector is built from. The certificates its clients trust are
// the connectors' process-wide trust, set at start.
struct GoogleSettings {
  GoogleHosts hosts;
  std::shared_ptr<keys::Keychain> keychain;
  Runtime* runtime = nullptr;         // required
  GoogleTimer timer;                  // none: the runtime's timers
  router::HttpClient* api = nullptr;  // none: the connectors' API client
};

// The enabled Google accounts' entries of the disconnected record whose
// connection time differs from the account's (ASCII case of the address
// ignored) are taken out.
void clear_reconnected_google_accounts(const std::vector<store::ConnectedAccount>& accounts);

// A fresh connector from `settings`, added under "google" as mail and as
// calendar back end. Cannot fail.
void register_google(mail::ProviderRegistry& registry,
                     const std::vector<store::ConnectedAccount>& accounts,
                     const GoogleSettings& settings);

}  // namespace qm::connectors::google
