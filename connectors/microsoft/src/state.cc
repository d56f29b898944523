/*
 * Holds two process-wide records, the cached access tokens and the accounts marked as
 * disconnected, both keyed by the lowercased account id. The functions lower the id themselves, so
 * callers may pass it in whatever letter case they have. A token refresh asks
 * ensure_not_disconnected before it looks in the cache, so a marked account gets an error even
 * while a token for it is still cached.
 */
#include "connectors_microsoft/state.h"

#include "base/ascii.h"
#include "store/provider_accounts.h"

namespace qm::connectors::microsoft {

std::string lower_key(std::string_view account_id) {
  std::string out(account_id);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// A function-local static: built on the first call, and the language makes that first call safe
// from several threads at once.
TokenCache& microsoft_token_cache() {
  static TokenCache cache;
  return cache;
}

void cache_microsoft_token(std::string_view account_id, std::string token, uint64_t lifetime) {
  microsoft_token_cache().put(lower_key(account_id), std::move(token), lifetime);
}

std::optional<std::string> cached_microsoft_token(std::string_view account_id) {
  return microsoft_token_cache().get(lower_key(account_id));
}

void forget_token(std::string_view account_id) {
  microsoft_token_cache().remove(lower_key(account_id));
}

// Marking leaves a cached token where it is; forget_token is the separate step that drops it.
void DisconnectedMicrosoftAccounts::mark(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  ids_.insert(lower_key(account_id));
}

void DisconnectedMicrosoftAccounts::forget(std::string_view account_id) {
  std::lock_guard lock(mutex_);
  ids_.erase(lower_key(account_id));
}

bool DisconnectedMicrosoftAccounts::contains(std::string_view account_id) const {
  std::lock_guard lock(mutex_);
  return ids_.count(lower_key(account_id)) > 0;
}

DisconnectedMicrosoftAccounts& disconnected_microsoft_accounts() {
  static DisconnectedMicrosoftAccounts record;
  return record;
}

// The lookup ignores ASCII case, but the message quotes the id as the caller wrote it.
Result<void, MicrosoftError> ensure_not_disconnected(std::string_view account_id) {
  if (!disconnected_microsoft_accounts().contains(account_id)) return {};
  return Err(MicrosoftError("the Microsoft account " + std::string(account_id) +
                            " was disconnected. Ask the user to reconnect it under Connections; "
                            "no other account was used"));
}

std::vector<store::ConnectedAccount> microsoft_accounts(store::Store& store) {
  return store::provider_accounts(store, kProvider, "connectors::microsoft");
}

}  // namespace qm::connectors::microsoft
