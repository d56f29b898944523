// The process-wide state of every Microsoft account's credentials, shared
// by sign-in, refresh and disconnect: the access-token cache, the record of
// accounts a disconnect has begun to remove, and the one lock of all
// Microsoft credential work. All start empty, live in memory only and are
// keyed by the account id with ASCII letters lower-cased.
//
// The cache and the record take one short lock per operation. The token
// lock (token_lock.h) is held across a keychain read, a token request and a
// write-back, never across a browser wait; its wait ends when the waiter's
// token is cancelled, and the waiter then leaves the queue. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "base/result.h"
#include "connectors_common/tokens.h"
#include "connectors_microsoft/app.h"
#include "connectors_microsoft/token_lock.h"
#include "store/accounts.h"
#include "store/store.h"

namespace qm::connectors::microsoft {

// The id with the ASCII letters A to Z lower-cased.
std::string lower_key(std::string_view account_id);

TokenCache& microsoft_token_cache();
void cache_microsoft_token(std::string_view account_id, std::string token, uint64_t lifetime);
std::optional<std::string> cached_microsoft_token(std::string_view account_id);
// Drops the account's cached token; nothing else.
void forget_token(std::string_view account_id);

class DisconnectedMicrosoftAccounts {
 public:
  void mark(std::string_view account_id);
  void forget(std::string_view account_id);
  bool contains(std::string_view account_id) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> ids_;
};
DisconnectedMicrosoftAccounts& disconnected_microsoft_accounts();

// "the Microsoft account <id> was disconnected. ..." for a marked account.
Result<void, MicrosoftError> ensure_not_disconnected(std::string_view account_id);

// The stored accounts whose provider is exactly "microsoft", in stored
// order, disabled ones included; a store that cannot be read counts as
// none (and is logged). Blocks: call it on a blocking worker.
std::vector<store::ConnectedAccount> microsoft_accounts(store::Store& store);

}  // namespace qm::connectors::microsoft
