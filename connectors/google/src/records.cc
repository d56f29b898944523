/*
 * Keeps two process-wide records for Google accounts, the marks of disconnected addresses and the
 * cached tokens, both keyed by the address in ASCII lower case. A mark remembers when its
 * connection was made, so a later connection of the same address can be told apart from the one
 * that was dropped.
 */
#include "connectors_google/records.h"

#include "base/ascii.h"
#include "store/provider_accounts.h"

namespace qm::connectors::google {

std::string account_key(std::string_view address) {
  std::string out(address);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void DisconnectedAccounts::mark(std::string_view address, std::string connected_at) {
  std::lock_guard lock(mutex_);
  entries_[account_key(address)] = std::move(connected_at);
}

void DisconnectedAccounts::forget(std::string_view address) {
  std::lock_guard lock(mutex_);
  entries_.erase(account_key(address));
}

bool DisconnectedAccounts::contains(std::string_view address) const {
  std::lock_guard lock(mutex_);
  return entries_.count(account_key(address)) > 0;
}

void DisconnectedAccounts::forget_reconnected(
    const std::vector<store::ConnectedAccount>& accounts) {
  std::lock_guard lock(mutex_);
  for (const auto& account : accounts) {
    auto it = entries_.find(account_key(account.email));
    // A mark goes only when the connection times differ: one made for "T1" stays while the account
    // list still says "T1", and is erased once the list says "T2".
    if (it != entries_.end() && it->second != account.connected_at) entries_.erase(it);
  }
}

DisconnectedAccounts& disconnected_google_accounts() {
  static DisconnectedAccounts record;
  return record;
}

TokenCache& google_token_cache() {
  static TokenCache cache;
  return cache;
}

void cache_google_token(std::string_view address, std::string token, uint64_t expires_in) {
  google_token_cache().put(account_key(address), std::move(token), expires_in);
}

void forget_google_token(std::string_view address) {
  google_token_cache().remove(account_key(address));
}

std::vector<store::ConnectedAccount> google_accounts(store::Store& store) {
  return store::provider_accounts(store, kProvider, "connectors::google");
}

}  // namespace qm::connectors::google
