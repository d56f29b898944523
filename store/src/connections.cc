/*
 * Keeps the connected accounts as one text value under kAccountsKey, so a change loads the whole
 * list, edits it in memory and writes all of it back. The functions that change an account do this
 * inside a BEGIN IMMEDIATE transaction, which takes the write lock before the read, so two writers
 * cannot both start from the same old list. While kAccountsKey has no value, a row under
 * kLegacyGoogleKey is converted into a list, saved and then deleted.
 */
#include "base/log.h"
#include "store/accounts.h"
#include "store/connection.h"
#include "store/event_log.h"
#include "store/notices.h"

namespace qm::store {
namespace {

constexpr std::string_view kTarget = "tolvane_store::connections";

template <class T>
using R = Result<T, StoreError>;

// Gives an index rather than a pointer, which serves both replacing and erasing; the first match
// wins.
std::optional<size_t> find_account(const std::vector<ConnectedAccount>& list,
                                   std::string_view provider, std::string_view account_id) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].is(provider, account_id)) return i;
  }
  return std::nullopt;
}

}  // namespace

// An unreadable list counts as empty and leaves a notice. The stored text is not changed here, but
// the next save overwrites it. A failure to store the notice is ignored so that the read still
// succeeds.
std::vector<ConnectedAccount> parse_connected_accounts(Connection& db, std::string_view text) {
  auto list = read_accounts(text);
  if (list.ok()) return std::move(list).value();
  log::warn(kTarget, "the connected accounts list is unreadable; treating it as empty",
            {{"error", list.error()}});
  (void)store_notice(db, AppNoticeKind::connections_reset);
  return {};
}

// May write twice, the new list and the removal of the old row, so call it inside a write
// transaction, as the callers here do.
R<std::vector<ConnectedAccount>> load_connected_accounts(Connection& db) {
  auto stored = kv_get(db, kAccountsKey);
  if (!stored.ok()) return Err(std::move(stored).error());
  if (*stored) return parse_connected_accounts(db, **stored);
  auto legacy = kv_get(db, kLegacyGoogleKey);
  if (!legacy.ok()) return Err(std::move(legacy).error());
  if (!*legacy) return std::vector<ConnectedAccount>{};
  std::vector<ConnectedAccount> list;
  auto account = read_legacy_google(**legacy);
  // An unreadable old row leaves the list empty, yet the list is still saved and the row deleted,
  // so the warning is not repeated on each load.
  if (account.ok()) {
    list.push_back(std::move(account).value());
  } else {
    log::warn(kTarget, "the old Google connection row is unreadable; dropping it",
              {{"error", account.error()}});
  }
  // Even an empty list is saved: from then on kAccountsKey has a value and the old key is no
  // longer consulted.
  if (auto saved = save_connected_accounts(db, list); !saved.ok())
    return Err(std::move(saved).error());
  if (auto dropped = kv_delete(db, kLegacyGoogleKey); !dropped.ok())
    return Err(std::move(dropped).error());
  return list;
}

// Replaces the stored list as a whole, so an account missing from the argument is lost.
R<void> save_connected_accounts(Connection& db, const std::vector<ConnectedAccount>& accounts) {
  return kv_set(db, kAccountsKey, accounts_json(accounts));
}

// Looks without a transaction first, so the usual read does not take the write lock; only an old
// row waiting to be converted needs it.
R<std::vector<ConnectedAccount>> connected_accounts(Connection& db) {
  auto stored = kv_get(db, kAccountsKey);
  if (!stored.ok()) return Err(std::move(stored).error());
  if (*stored) return parse_connected_accounts(db, **stored);
  auto legacy = kv_get(db, kLegacyGoogleKey);
  if (!legacy.ok()) return Err(std::move(legacy).error());
  if (!*legacy) return std::vector<ConnectedAccount>{};
  // Both keys are read again under the lock, because another connection may have converted the row
  // since the check above.
  return db.transaction("BEGIN IMMEDIATE", [&] { return load_connected_accounts(db); });
}

R<void> save_connected_account(Connection& db, const ConnectedAccount& account) {
  return db.transaction("BEGIN IMMEDIATE", [&]() -> R<void> {
    auto list = load_connected_accounts(db);
    if (!list.ok()) return Err(std::move(list).error());
    // A known account is overwritten in its place, which keeps the list's order and avoids
    // duplicates; a new one goes to the end.
    if (auto at = find_account(*list, account.provider, account.account_id)) {
      (*list)[*at] = account;
    } else {
      list->push_back(account);
    }
    return save_connected_accounts(db, *list);
  });
}

R<std::optional<ConnectedAccount>> remove_connected_account(Connection& db,
                                                            std::string_view provider,
                                                            std::string_view account_id) {
  return db.transaction("BEGIN IMMEDIATE", [&]() -> R<std::optional<ConnectedAccount>> {
    auto list = load_connected_accounts(db);
    if (!list.ok()) return Err(std::move(list).error());
    auto at = find_account(*list, provider, account_id);
    // Removing an account that is not there succeeds with no value and skips the save.
    if (!at) return std::optional<ConnectedAccount>();
    // Copied out before the erase, which destroys the element or moves a later one into its slot.
    ConnectedAccount removed = (*list)[*at];
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(*at));
    if (auto saved = save_connected_accounts(db, *list); !saved.ok())
      return Err(std::move(saved).error());
    return std::optional<ConnectedAccount>(std::move(removed));
  });
}

R<ConnectedAccount> update_connection(Connection& db, std::string_view provider,
                                      std::string_view account_id,
                                      const std::optional<std::string>& label,
                                      std::optional<bool> enabled) {
  // The outer optional says whether the label changes at all, the inner one what it becomes, so
  // setting it to none differs from leaving it alone.
  std::optional<std::optional<std::string>> cleaned;
  if (label) {
    // Done before the transaction, so a label that is refused never takes the write lock.
    auto c = normalize_label(*label);
    if (!c.ok()) return Err(StoreError::message(c.error()));
    cleaned = std::move(c).value();
  }
  return db.transaction("BEGIN IMMEDIATE", [&]() -> R<ConnectedAccount> {
    auto list = load_connected_accounts(db);
    if (!list.ok()) return Err(std::move(list).error());
    auto at = find_account(*list, provider, account_id);
    if (!at) return Err(StoreError::message(std::string(account_id) + " is not connected"));
    // A reference into the list, so the edits below are part of what is saved.
    ConnectedAccount& account = (*list)[*at];
    if (cleaned) account.label = *cleaned;
    if (enabled) account.enabled = *enabled;
    if (auto saved = save_connected_accounts(db, *list); !saved.ok())
      return Err(std::move(saved).error());
    return account;
  });
}

}  // namespace qm::store
