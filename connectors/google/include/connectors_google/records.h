// The process-wide records of the Google connector, shared by sign-in,
// refresh, disconnect and registration: the access-token cache and the
// record of accounts the user disconnected. Both are keyed by the address
// with ASCII letters lower-cased, start empty, live in memory only and take
// one short lock per operation; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connectors_common/tokens.h"
#include "store/accounts.h"
#include "store/store.h"

namespace qm::connectors::google {

inline constexpr const char* kKeychainService = "tolvane-app.google";
inline constexpr const char* kProvider = "google";

// The address with the ASCII letters A to Z lower-cased.
std::string account_key(std::string_view address);

// Disconnected addresses with the connection time of the connection that
// was disconnected.
class DisconnectedAccounts {
 public:
  // Enters (or replaces) the address.
  void mark(std::string_view address, std::string connected_at);
  void forget(std::string_view address);
  bool contains(std::string_view address) const;
  // Takes out each address whose stored account carries another connection
  // time: it was connected again.
  void forget_reconnected(const std::vector<store::ConnectedAccount>& accounts);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> entries_;
};

DisconnectedAccounts& disconnected_google_accounts();
TokenCache& google_token_cache();
void cache_google_token(std::string_view address, std::string token, uint64_t expires_in);
void forget_google_token(std::string_view address);

// The stored accounts whose provider is exactly "google", in stored order,
// disabled ones included; a store that cannot be read counts as none (and
// is logged). Blocks: call it on a blocking worker.
std::vector<store::ConnectedAccount> google_accounts(store::Store& store);

}  // namespace qm::connectors::google
