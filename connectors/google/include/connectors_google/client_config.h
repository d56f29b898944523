// Where the Google connector reaches Google and as which OAuth client.
//
// The client (id and secret) comes from GOOGLE_OAUTH_CLIENT_ID and
// GOOGLE_OAUTH_CLIENT_SECRET when set, each on its own, else from the client
// file the build embeds; it is resolved afresh on every call, so a changed
// environment counts at the next sign-in or refresh. The four hosts are
// settings: Google's own, or, for a run with the test switch, loopback https
// addresses handed over in the environment. Pure functions; any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "connectors_common/settings.h"
#include "connectors_google/errors.h"

namespace qm::connectors::google {

struct GoogleClient {
  std::string client_id;      // never empty
  std::string client_secret;  // never empty
};

// Google's addresses, each "scheme://host[:port]" without a trailing slash.
struct GoogleHosts {
  std::string accounts = "https://accounts.google.com";  // the consent page
  std::string oauth = "https://oauth2.googleapis.com";   // token and revocation
  std::string gmail = "https://gmail.googleapis.com";
  std::string calendar = "https://www.googleapis.com";

  std::string authorize_url() const { return accounts + "/o/oauth2/v2/auth"; }
  std::string token_url() const { return oauth + "/token"; }
  std::string revoke_url() const { return oauth + "/revoke"; }
  std::string gmail_base() const { return gmail + "/gmail/v1/users/me"; }
  std::string calendar_base() const { return calendar + "/calendar/v3"; }
};

// The variables that move the hosts in a run with the test switch.
inline constexpr const char* kTestAccountsVar = "QUENMOOR_TEST_GOOGLE_ACCOUNTS_URL";
inline constexpr const char* kTestOauthVar = "QUENMOOR_TEST_GOOGLE_OAUTH_URL";
inline constexpr const char* kTestGmailVar = "QUENMOOR_TEST_GOOGLE_GMAIL_URL";
inline constexpr const char* kTestCalendarVar = "QUENMOOR_TEST_GOOGLE_CALENDAR_URL";

// Google's hosts; with `test_harness`, each variable above that names https
// on a loopback number takes its host's place. The variables leave the
// environment either way, so no process started later sees them.
GoogleHosts google_hosts_for_run(bool test_harness);

// Shared with every connector (connectors_common/settings.h).
using connectors::env_setting;
using connectors::loopback_https_origin;

// The client file embedded by the build, and its path in the repository.
std::string_view builtin_client_text();
std::string_view builtin_client_path();

using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The client from `read_env` over `builtin_text`; the not-configured
// sentence when the id or the secret is empty or the id begins "YOUR_".
Result<GoogleClient, GoogleError> resolve_google_client(std::string_view builtin_text,
                                                        const EnvReader& read_env);
// The same over the process's environment and the embedded file.
Result<GoogleClient, GoogleError> google_client_config();

}  // namespace qm::connectors::google
