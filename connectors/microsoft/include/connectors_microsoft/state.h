// The process-wide state of every Microsoft account's credentials, shared
// by sign-in, refresh and disconnect: the access-token cache, the record of
// accounts a disconnect has begun to remove, and the one lock of all
// Microsoft credential work. All start empty, live in memory only and are
// keyed by the account id with ASCII letters lower-cased.
//
// The cache and the record take one short lock per operation. The token
// lock is held across a keychain read, a token request and a write-back,
// never across a browser wait; its wait ends when the waiter's token is
// cancelled, and the waiter then leaves the queue. Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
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

// One lock, granted in the order it was asked for: a release hands it to
// the first waiter, and wakes no other.
class MicrosoftTokenLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    // Refresh tokens Microsoft issued that the keychain refused to keep,
    // by lower-cased account id: the account's only valid one until it is
    // written. Reached only while the lock is held.
    std::map<std::string, std::string>& unsaved_tokens() { return lock_->unsaved_; }

   private:
    friend class MicrosoftTokenLock;
    explicit Guard(MicrosoftTokenLock* lock) : lock_(lock) {}
    MicrosoftTokenLock* lock_;
  };

  // The lock, or none when `stop` is cancelled first (the waiter has then
  // left the queue).
  std::optional<Guard> acquire(const CancellationToken& stop);
  // Waiters in the queue, for tests.
  size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable_any woken;
    bool granted = false;
  };
  void release();

  mutable std::mutex mutex_;
  bool held_ = false;
  std::list<Waiter*> queue_;
  std::map<std::string, std::string> unsaved_;
};
MicrosoftTokenLock& microsoft_token_lock();

// The refreshes under way, one per account: a caller whose account is
// being refreshed waits for that refresh to end rather than queueing for
// the lock behind other accounts, then looks at the cache again.
class RefreshFlights {
 public:
  class Flight;
  // The flight to wait for, or none when the caller now leads one (and
  // must land it).
  std::shared_ptr<Flight> follow_or_lead(const std::string& key);
  void land(const std::string& key);
  // False when `stop` came first.
  static bool wait(Flight& flight, const CancellationToken& stop);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};
RefreshFlights& microsoft_refresh_flights();

// The stored accounts whose provider is exactly "microsoft", in stored
// order, disabled ones included; a store that cannot be read counts as
// none (and is logged). Blocks: call it on a blocking worker.
std::vector<store::ConnectedAccount> microsoft_accounts(store::Store& store);

}  // namespace qm::connectors::microsoft
