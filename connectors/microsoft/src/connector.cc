/*
 * Ties the settings, the keychain and the set of enabled accounts to a Graph client that asks back
 * here for its tokens. Each token request builds the app anew from the settings and passes it to
 * the refresh.
 */
#include "connectors_microsoft/connector.h"

#include "connectors_microsoft/state.h"

namespace qm::connectors::microsoft {

// The token callback captures this, so graph_ must not be used once the connector is gone.
MicrosoftConnector::MicrosoftConnector(MicrosoftSettings settings,
                                       std::shared_ptr<keys::Keychain> keychain, Runtime& runtime,
                                       const std::vector<store::ConnectedAccount>& accounts,
                                       GraphClients clients, mail::MailTimer timer)
    : settings_(std::move(settings)),
      keychain_(std::move(keychain)),
      runtime_(runtime),
      clients_(clients),
      timer_(timer ? std::move(timer) : mail::runtime_timer(runtime)),
      graph_(
          settings_.graph_root,
          [this](std::string_view account_id, const CancellationToken& stop) {
            return access_token(account_id, stop);
          },
          clients.api, clients.transfer) {
  for (const auto& account : accounts) {
    if (account.enabled && account.provider == kProvider)
      account_ids_.insert(lower_key(account.account_id));
  }
}

// Fills in just the three fields the constructor looks at, which is enough to rebuild the same
// account set.
std::shared_ptr<const MicrosoftConnector> MicrosoftConnector::twin() const {
  std::vector<store::ConnectedAccount> accounts;
  for (const auto& id : account_ids_) {
    store::ConnectedAccount account;
    account.provider = kProvider;
    account.account_id = id;
    account.enabled = true;
    accounts.push_back(std::move(account));
  }
  return std::make_shared<const MicrosoftConnector>(settings_, keychain_, runtime_, accounts,
                                                    clients_, timer_);
}

Result<std::string, MicrosoftError> MicrosoftConnector::access_token(
    std::string_view account_id, const CancellationToken& stop) const {
  // A blank client id ends the call here, before any refresh is tried.
  auto app = microsoft_app(settings_, keychain_);
  if (!app.ok()) return Err(std::move(app).error());
  return refresh(*app, account_id, stop);
}

}  // namespace qm::connectors::microsoft
