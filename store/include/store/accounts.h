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
#include "store/connection.h"
#include "store/store_error.h"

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

// ---- on the store's connection (the caller holds the store lock) ----

// The list read from its stored text; an unreadable text gives the empty
// list, a warning and a "connections_reset" notice.
std::vector<ConnectedAccount> parse_connected_accounts(Connection& db, std::string_view text);
// The current list with the old Google row folded in (written back, old row
// deleted) when needed. Inside a transaction.
Result<std::vector<ConnectedAccount>, StoreError> load_connected_accounts(Connection& db);
Result<void, StoreError> save_connected_accounts(Connection& db,
                                                 const std::vector<ConnectedAccount>& accounts);

// The store's operations on the list; the changes run in one immediate
// transaction each.
Result<std::vector<ConnectedAccount>, StoreError> connected_accounts(Connection& db);
// Replaces the stored record of the same account in place, or appends.
Result<void, StoreError> save_connected_account(Connection& db, const ConnectedAccount& account);
Result<std::optional<ConnectedAccount>, StoreError> remove_connected_account(
    Connection& db, std::string_view provider, std::string_view account_id);
// Sets the label (a cleaned empty label removes it) and/or the switch.
// Fails with "a label can be at most 40 characters" before reading, and with
// "{account id} is not connected" when no record matches.
Result<ConnectedAccount, StoreError> update_connection(Connection& db, std::string_view provider,
                                                       std::string_view account_id,
                                                       const std::optional<std::string>& label,
                                                       std::optional<bool> enabled);

}  // namespace qm::store
