/*
 * Builds the callback that registers the Google and Microsoft mail backends for a list of
 * connected accounts.
 */
#include "desktop/connections/google_backends.h"

#include "connectors_google/registration.h"
#include "connectors_microsoft/registration.h"

namespace qm::desktop {

RegisterBackends google_mail_backends(Runtime& runtime,
                                      std::shared_ptr<const ConnectionServices> services) {
  // Without services the result is empty and has nothing to register.
  if (!services) return {};
  // The callback shares ownership of the services but holds the runtime by reference, so the
  // runtime must outlive it.
  return [&runtime, services](mail::ProviderRegistry& registry,
                              const std::vector<store::ConnectedAccount>& accounts) {
    connectors::google::GoogleSettings settings;
    settings.hosts = services->google_hosts;
    settings.keychain = services->keychain;
    settings.runtime = &runtime;
    connectors::google::register_google(registry, accounts, settings);
    // Without an app registration this registers nothing.
    connectors::microsoft::register_microsoft(
        registry, accounts, {services->microsoft, services->keychain, &runtime, {}});
  };
}

}  // namespace qm::desktop
