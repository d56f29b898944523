// The Microsoft app registration and where the connector reaches Microsoft.
//
// The registration's application (client) id, the identity platform's
// authority and the Graph root are settings of the build; the id is empty
// by default, which reads as not set up. A run with the test switch takes
// each from the environment instead: the id as it is, the two hosts only
// as https on a loopback number. Pure functions; any thread.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "connectors_common/error.h"
#include "keys/keychain.h"
#include "keys/split_secret.h"

namespace qm::connectors::microsoft {

using MicrosoftError = connectors::ConnectorError;

inline constexpr const char* kKeychainService = "tolvane-app.microsoft";
inline constexpr const char* kProvider = "microsoft";

inline constexpr const char* kNotSetUp =
    "Microsoft sign-in isn't set up in this build yet: Quenmoor has no Microsoft app registration";

struct MicrosoftSettings {
  std::string client_id;   // untrimmed; empty: no registration
  std::string authority;   // ".../common/oauth2/v2.0", no trailing slash
  std::string graph_root;  // ".../v1.0", no trailing slash
};

// The settings this build was made with.
MicrosoftSettings build_microsoft_settings();

// The variables of a run with the test switch.
inline constexpr const char* kTestAppIdVar = "QUENMOOR_TEST_MICROSOFT_APP_ID";
inline constexpr const char* kTestLoginVar = "QUENMOOR_TEST_MICROSOFT_LOGIN_URL";
inline constexpr const char* kTestGraphVar = "QUENMOOR_TEST_MICROSOFT_GRAPH_URL";
// What a test host gets after its origin.
inline constexpr const char* kAuthorityPath = "/common/oauth2/v2.0";
inline constexpr const char* kGraphPath = "/v1.0";

// The build's settings; with `test_harness`, the id from its variable and
// each host from the loopback https origin its variable names. The
// variables leave the environment either way.
MicrosoftSettings microsoft_settings_for_run(bool test_harness);

// Whether the id, trimmed of Unicode white space, is not empty.
bool microsoft_app_configured(const MicrosoftSettings& settings);

struct MicrosoftApp {
  std::string client_id;  // trimmed
  std::string authorize_url;
  std::string token_url;
  std::string profile_url;  // the signed-in user's id, mail and userPrincipalName
  std::shared_ptr<keys::SecretStore> keychain;  // kKeychainService
};

// The app of these settings over the keychain, or kNotSetUp.
Result<MicrosoftApp, MicrosoftError> microsoft_app(const MicrosoftSettings& settings,
                                                   std::shared_ptr<keys::Keychain> keychain);

}  // namespace qm::connectors::microsoft
