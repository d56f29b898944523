/*
 * Finds the account settings and decides whether accounts can be used. load_account_config reads
 * JSON from the environment variable or, failing that, the text built in at compile time, through
 * the same read_account_config. It then checks that the settings are complete before it checks
 * their addresses. The outcome is a usable config, NotConfigured when a needed setting is blank,
 * or a ConfigError with a sentence.
 */
#include "account/config.h"

#include <stdlib.h>

#include "base/json.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "router-client/router.h"

#ifndef QM_ACCOUNT_USER_POOL_ID
#define QM_ACCOUNT_USER_POOL_ID ""
#endif
#ifndef QM_ACCOUNT_CLIENT_ID
#define QM_ACCOUNT_CLIENT_ID ""
#endif
#ifndef QM_ACCOUNT_API_BASE_URL
#define QM_ACCOUNT_API_BASE_URL ""
#endif

namespace qm::account {

namespace {

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

// The region serves only to build the Cognito address, so it may be blank when an endpoint is
// given outright.
bool complete(const AccountConfig& c) {
  if (blank(c.user_pool_id) || blank(c.client_id) || blank(c.api_base_url)) return false;
  return !blank(c.region) || (c.cognito_endpoint && !blank(*c.cognito_endpoint));
}

}  // namespace

std::string built_in_account_settings() {
  Json settings = Json::object();
  settings["region"] = "ap-southeast-2";
  settings["user_pool_id"] = QM_ACCOUNT_USER_POOL_ID;
  settings["client_id"] = QM_ACCOUNT_CLIENT_ID;
  settings["api_base_url"] = QM_ACCOUNT_API_BASE_URL;
  return to_json_text(settings);
}

// Checks form only. An absent member leaves its field as it was and an unknown one is ignored;
// whether enough is set is left to complete. Null is accepted for cognito_endpoint but is an error
// for the four texts.
std::variant<AccountConfig, std::string> read_account_config(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return parsed.error().message;
  const Json& value = *parsed;
  if (!value.is_object())
    return "invalid type: " + describe_json_value(value) + ", expected the settings object";
  AccountConfig config;
  const std::pair<const char*, std::string*> texts[] = {
      {"region", &config.region},
      {"user_pool_id", &config.user_pool_id},
      {"client_id", &config.client_id},
      {"api_base_url", &config.api_base_url},
  };
  for (const auto& [name, field] : texts) {
    const auto member = value.find(name);
    if (member == value.end()) continue;
    if (!member->is_string())
      return "invalid type: " + describe_json_value(*member) + ", expected a string for `" + name +
             "`";
    *field = member->get<std::string>();
  }
  const auto endpoint = value.find("cognito_endpoint");
  if (endpoint != value.end() && !endpoint->is_null()) {
    if (!endpoint->is_string())
      return "invalid type: " + describe_json_value(*endpoint) +
             ", expected a string or null for `cognito_endpoint`";
    config.cognito_endpoint = endpoint->get<std::string>();
  }
  return config;
}

ConfigOutcome load_account_config(const char* variable_value, std::string_view built_in) {
  std::variant<AccountConfig, std::string> read;
  // A string_view must not be built from a null pointer, so an unset variable is read as empty
  // text.
  const std::string_view from_env = variable_value != nullptr ? variable_value : "";
  // Text that is blank or not valid UTF-8 falls back to the built-in settings. Any other text must
  // parse: a typing slip gives an error and not a silent return to the built-in values.
  if (unicode::is_valid(from_env) && !blank(from_env)) {
    read = read_account_config(from_env);
    if (const auto* fault = std::get_if<std::string>(&read))
      return ConfigError{std::string(kAccountConfigVar) + " is not valid JSON: " + *fault};
  } else {
    read = read_account_config(built_in);
    // The built-in text is written by this build; failing to read it is a
    // defect of the build, which accounts cannot work around.
    if (std::holds_alternative<std::string>(read)) abort();
  }
  AccountConfig config = std::get<AccountConfig>(std::move(read));
  // Comes before the address checks, so settings with a blank member give NotConfigured even if an
  // address is also unfit.
  if (!complete(config)) return NotConfigured{};
  // Tokens travel under both addresses: only https, or http to this computer.
  const auto refuse = [](const char* member) {
    return ConfigError{std::string("the account settings name an address that is not https: ") +
                       member};
  };
  // Trimmed here because api_url trims it before use. The endpoint below is tested as written,
  // since cognito_endpoint_of returns it untrimmed; each check sees the text that is used.
  if (!router::may_carry_token(unicode::trim_white_space(config.api_base_url)))
    return refuse("api_base_url");
  if (config.cognito_endpoint && !blank(*config.cognito_endpoint) &&
      !router::may_carry_token(*config.cognito_endpoint))
    return refuse("cognito_endpoint");
  return config;
}

ConfigOutcome load_account_config() {
  return load_account_config(getenv(kAccountConfigVar), built_in_account_settings());
}

// A blank endpoint counts as none, the same rule complete and load_account_config apply. The
// region is then known to be filled in, provided the config came from load_account_config.
std::string cognito_endpoint_of(const AccountConfig& config) {
  if (config.cognito_endpoint && !blank(*config.cognito_endpoint)) return *config.cognito_endpoint;
  return "https://cognito-idp." + config.region + ".amazonaws.com/";
}

}  // namespace qm::account
