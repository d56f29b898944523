/*
 * Builds one connector and registers that same shared object as both the mail and the calendar
 * provider under kProvider; when the app is not configured or there is no runtime, nothing is
 * registered.
 */
#include "connectors_microsoft/registration.h"

namespace qm::connectors::microsoft {

void register_microsoft(mail::ProviderRegistry& registry,
                        const std::vector<store::ConnectedAccount>& accounts,
                        const MicrosoftBackendSettings& settings) {
  if (!microsoft_app_configured(settings.settings) || !settings.runtime) return;
  auto connector = std::make_shared<MicrosoftConnector>(
      settings.settings, settings.keychain, *settings.runtime, accounts, settings.clients);
  registry.add_mail(kProvider, connector);
  registry.add_calendar(kProvider, connector);
}

}  // namespace qm::connectors::microsoft
