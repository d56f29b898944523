// Connected mail and calendar accounts, kept as one JSON list in the
// key-value table under "connections.accounts" (in the order they were first
// added), and the older single Google row under "connection.google" that is
// folded into the list once. Secrets of the accounts are not here; the
// connectors keep them in the credential store. This header holds the
// records, their JSON forms and the label rule; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::store {

struct ConnectedAccount {
  std::string provider;    // "google", "microsoft", ...
  std::string account_id;  // compared without regard to ASCII case
  std::string email;
  std::optional<std::string> label;
  std::vector<std::string> scopes;
  std::string connected_at;  // as the connector wrote it
  bool enabled = true;

  // Whether this record is the account `provider` / `account_id`.
  bool is(std::string_view provider, std::string_view account_id) const;
  bool operator==(const ConnectedAccount&) const = default;
};

inline constexpr std::string_view kAccountsKey = "connections.accounts";
inline constexpr std::string_view kLegacyGoogleKey = "connection.google";

std::string accounts_json(const std::vector<ConnectedAccount>& accounts);
// Reads a list text; an error naming the problem when it does not read.
Result<std::vector<ConnectedAccount>, std::string> read_accounts(std::string_view text);
// Reads the older single Google row as the one account it stands for.
Result<ConnectedAccount, std::string> read_legacy_google(std::string_view text);

// The label to store: control characters removed, white space trimmed, none
// when empty; "a label can be at most 40 characters" when longer.
Result<std::optional<std::string>, std::string> normalize_label(std::string_view text);

}  // namespace qm::store
