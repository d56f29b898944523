/*
 * Picks the Google hosts for a run and works out the OAuth client id and secret used when a token
 * is refreshed. Each of the two values comes from the environment reader if it has one, and
 * otherwise from the built-in client text, read as JSON. Unreadable text is no error in itself: it
 * yields empty values, and one check at the end turns an empty or placeholder value into an error
 * that says what to fill in.
 */
#include "connectors_google/client_config.h"

#include "base/json.h"
#include "base/unicode.h"

namespace qm::connectors::google {
namespace {

// The client file is ours, yet read as if it were not: a broken one leaves
// both values empty, which reads as not configured.
constexpr size_t kMaxClientText = 16 * 1024;

std::string member_text(const Json& creds, const char* name) {
  if (!creds.is_object()) return "";
  auto it = creds.find(name);
  if (it == creds.end() || !it->is_string()) return "";
  return std::string(unicode::trim_white_space(it->get<std::string>()));
}

}  // namespace

GoogleHosts google_hosts_for_run(bool test_harness) {
  GoogleHosts google;
  GoogleHosts hosts;
  hosts.accounts = host_for_run(test_harness, kTestAccountsVar, google.accounts);
  hosts.oauth = host_for_run(test_harness, kTestOauthVar, google.oauth);
  hosts.gmail = host_for_run(test_harness, kTestGmailVar, google.gmail);
  hosts.calendar = host_for_run(test_harness, kTestCalendarVar, google.calendar);
  return hosts;
}

Result<GoogleClient, GoogleError> resolve_google_client(std::string_view builtin_text,
                                                        const EnvReader& read_env) {
  // Stays null when the text is over the limit and becomes a discarded value when the parse fails,
  // as the false argument turns exceptions off. Neither is an object, so member_text answers ""
  // for both.
  Json creds;
  const auto trimmed = unicode::trim_white_space(builtin_text);
  if (trimmed.size() <= kMaxClientText) creds = Json::parse(trimmed, nullptr, false);
  GoogleClient client;
  auto id = read_env("GOOGLE_OAUTH_CLIENT_ID");
  // An empty string from read_env still wins over the file, and so ends in the error below.
  client.client_id = id ? *id : member_text(creds, "client_id");
  auto secret = read_env("GOOGLE_OAUTH_CLIENT_SECRET");
  client.client_secret = secret ? *secret : member_text(creds, "client_secret");
  if (client.client_id.empty() || client.client_secret.empty() ||
      client.client_id.starts_with("YOUR_")) {
    return Err(GoogleError("Google OAuth client is not configured: fill " +
                           std::string(builtin_client_path()) +
                           " or set GOOGLE_OAUTH_CLIENT_ID / GOOGLE_OAUTH_CLIENT_SECRET"));
  }
  return client;
}

Result<GoogleClient, GoogleError> google_client_config() {
  return resolve_google_client(builtin_client_text(), &env_setting);
}

}  // namespace qm::connectors::google
