// The account service settings: from QUENMOOR_ACCOUNT_CONFIG when it holds
// text, else the built-in settings of this build (blank by default, which
// turns accounts off). Values are kept exactly as read. Pure functions apart
// from reading the environment; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm::account {

inline constexpr const char* kAccountConfigVar = "QUENMOOR_ACCOUNT_CONFIG";

struct AccountConfig {
  std::string region;
  std::string user_pool_id;
  std::string client_id;
  std::string api_base_url;
  std::optional<std::string> cognito_endpoint;
};

// Incomplete settings: the application runs without accounts, silently.
struct NotConfigured {};
// Settings that cannot be used: the sentence for the standard error stream.
struct ConfigError {
  std::string message;
};

using ConfigOutcome = std::variant<AccountConfig, NotConfigured, ConfigError>;

// The settings this build was made with, as JSON text.
std::string built_in_account_settings();

// Reads `text` strictly (one JSON object, no member twice, right types,
// nothing after it); the refusal describes the fault.
std::variant<AccountConfig, std::string> read_account_config(std::string_view text);

// The settings from the variable's value (null: unset) or else `built_in`,
// checked for completeness and for addresses that may carry tokens.
ConfigOutcome load_account_config(const char* variable_value, std::string_view built_in);
// The same from the environment and the built-in settings.
ConfigOutcome load_account_config();

// Non-blank `cognito_endpoint` as written, else the regional endpoint.
std::string cognito_endpoint_of(const AccountConfig& config);

}  // namespace qm::account
