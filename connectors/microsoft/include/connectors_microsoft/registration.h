// The Microsoft connector in a turn's registry of mail and calendar back
// ends: one connector for the turn, built from the accounts connected at
// that moment and registered as both under "microsoft". A build without a
// Microsoft app registration registers nothing, so its turns offer no
// Microsoft back end. Runs inside the turn's setup; any thread.
#pragma once

#include <memory>
#include <vector>

#include "base/runtime.h"
#include "connectors_microsoft/app.h"
#include "connectors_microsoft/connector.h"
#include "keys/keychain.h"
#include "mail/accounts.h"
#include "store/accounts.h"

namespace qm::connectors::microsoft {

// What a connector is built from. The certificates its clients trust are
// the connectors' process-wide trust, set at start.
struct MicrosoftBackendSettings {
  MicrosoftSettings settings;
  std::shared_ptr<keys::Keychain> keychain;
  Runtime* runtime = nullptr;  // required
  GraphClients clients;        // none: the connectors' clients
};

// A fresh connector for the enabled Microsoft accounts of `accounts`,
// added under "microsoft" as mail and as calendar back end (replacing what
// was there); nothing when the registration's id is blank. Cannot fail.
void register_microsoft(mail::ProviderRegistry& registry,
                        const std::vector<store::ConnectedAccount>& accounts,
                        const MicrosoftBackendSettings& settings);

}  // namespace qm::connectors::microsoft
