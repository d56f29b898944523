// StoreChatStore: the chat tools' view (search_chats, read_chat) of the
// encrypted store. Searches and reads go to the Store unchanged; a store
// failure reaches the tool as the error's user-facing sentence.
//
// Thread safety: as the Store, safe from any thread; every call blocks on
// the store lock.
#pragma once

#include <memory>

#include "store/store.h"
#include "tools/chat_tools.h"

namespace qm::tools {

class StoreChatStore final : public ChatStore {
 public:
  explicit StoreChatStore(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  Result<std::vector<ChatHit>, std::string> search_chat_text(
      const Uuid& project, const Uuid& current, const std::string& query,
      const std::optional<std::string>& after, const std::optional<std::string>& before,
      int limit) override;
  Result<std::optional<Uuid>, std::string> session_project(const Uuid& session) override;
  Result<std::vector<core::StoredEvent>, std::string> events_from(const Uuid& session,
                                                                  int64_t first_seq) override;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace qm::tools
