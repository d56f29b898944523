/*
 * Builds the settings and endpoint addresses that sign-in and refresh work with. A run starts from
 * the built-in settings, and test variables may replace the client id and the hosts. microsoft_app
 * then derives the URLs and binds the keychain, refusing a client id that is blank once trimmed.
 */
#include "connectors_microsoft/app.h"

#include <cstdlib>

#include "base/unicode.h"
#include "connectors_common/settings.h"
#include "keys/secret_steps.h"

namespace qm::connectors::microsoft {

MicrosoftSettings microsoft_settings_for_run(bool test_harness) {
  MicrosoftSettings settings = build_microsoft_settings();
  auto id = env_setting(kTestAppIdVar);
  // The variable is read first and then removed, even outside a test harness, so no process
  // started later inherits it.
  unsetenv(kTestAppIdVar);
  if (test_harness && id) settings.client_id = *id;
  const std::string login = host_for_run(test_harness, kTestLoginVar, "");
  if (!login.empty()) settings.authority = login + kAuthorityPath;
  const std::string graph = host_for_run(test_harness, kTestGraphVar, "");
  if (!graph.empty()) settings.graph_root = graph + kGraphPath;
  return settings;
}

bool microsoft_app_configured(const MicrosoftSettings& settings) {
  return !unicode::trim_white_space(settings.client_id).empty();
}

Result<MicrosoftApp, MicrosoftError> microsoft_app(const MicrosoftSettings& settings,
                                                   std::shared_ptr<keys::Keychain> keychain) {
  const auto id = unicode::trim_white_space(settings.client_id);
  if (id.empty()) return Err(MicrosoftError(kNotSetUp));
  MicrosoftApp app;
  app.client_id = std::string(id);
  app.authorize_url = settings.authority + "/authorize";
  app.token_url = settings.authority + "/token";
  app.profile_url = settings.graph_root + "/me?$select=id,mail,userPrincipalName";
  // The Keychain pointer is moved into the store, which is shared through the app.
  app.keychain = keys::shared_secret_store(std::move(keychain), kKeychainService);
  return app;
}

}  // namespace qm::connectors::microsoft
