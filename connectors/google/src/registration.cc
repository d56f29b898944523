/*
 * Registers one shared connector for both Google mail and Google calendar, after dropping the
 * disconnection marks that the given accounts show to be out of date.
 */
#include "connectors_google/registration.h"

#include "connectors_google/records.h"

namespace qm::connectors::google {

void clear_reconnected_google_accounts(const std::vector<store::ConnectedAccount>& accounts) {
  std::vector<store::ConnectedAccount> selected;
  // Disabled accounts and those of other providers are left out, so neither can lift a mark held
  // for the same address.
  for (const auto& account : accounts)
    if (account.enabled && account.provider == kProvider) selected.push_back(account);
  disconnected_google_accounts().forget_reconnected(selected);
}

void register_google(mail::ProviderRegistry& registry,
                     const std::vector<store::ConnectedAccount>& accounts,
                     const GoogleSettings& settings) {
  clear_reconnected_google_accounts(accounts);
  auto connector = std::make_shared<GoogleConnector>(
      settings.hosts, settings.keychain, *settings.runtime, settings.timer, settings.api);
  registry.add_mail(kProvider, connector);
  registry.add_calendar(kProvider, connector);
}

}  // namespace qm::connectors::google
