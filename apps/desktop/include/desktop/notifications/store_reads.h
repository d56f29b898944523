// The reads of the encrypted store that the desktop shell makes for the
// waiting-chat dot and the notifications, as adapters from `store::Store` to
// the small interfaces the pure logic is written against.
//
// Thread safety: every function blocks on the store's lock; call them on a
// blocking worker.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "desktop/notifications/notifications.h"
#include "store/store.h"

namespace qm::desktop {

// The waiting-chat count's view of an open store.
class StoreWaitingChats final : public WaitingChatsSource {
 public:
  explicit StoreWaitingChats(store::Store& store) : store_(store) {}
  Result<std::optional<std::string>, std::string> kv_get(const std::string& key) override;
  Result<std::vector<std::pair<std::string, std::string>>, std::string> pending_approvals()
      override;

 private:
  store::Store& store_;
};

// `count_waiting_chats` over the open store.
Result<size_t, std::string> count_waiting_chats(store::Store& store);

// The text under `key` in the key-value table, or none.
Result<std::optional<std::string>, std::string> read_setting(store::Store& store,
                                                             const std::string& key);

// The chat's project, none when there is no such chat.
Result<std::optional<Uuid>, std::string> chat_project(store::Store& store, const Uuid& chat);

// The chat's renamed title, none when it was never renamed or does not exist.
Result<std::optional<std::string>, std::string> chat_title(store::Store& store, const Uuid& chat);

}  // namespace qm::desktop
