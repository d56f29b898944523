// search_chats and read_chat: the model finds and reads earlier chats of the
// same project. The chats' text reaches the model only inside the
// untrusted-content wrapper. The tools read the chat log through ChatStore,
// which the event store implements. Tool objects are immutable; the store
// must be safe for use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "core/event_sink.h"
#include "core/tool.h"
#include "tools/tool_frame.h"

namespace qm::tools {

struct ChatHit {
  Uuid session_id;
  int64_t seq = 0;
  std::string ts;  // RFC 3339 UTC
  std::string title;
  std::string role;  // "user" or "assistant"
  std::string snippet;
};

class ChatStore {
 public:
  virtual ~ChatStore() = default;
  // Hits of every word of `query` in the project's chats other than
  // `current`, best first, at most `limit`.
  virtual Result<std::vector<ChatHit>, std::string> search_chat_text(
      const Uuid& project, const Uuid& current, const std::string& query,
      const std::optional<std::string>& after, const std::optional<std::string>& before,
      int limit) = 0;
  virtual Result<std::optional<Uuid>, std::string> session_project(const Uuid& session) = 0;
  virtual Result<std::vector<core::StoredEvent>, std::string> events_from(const Uuid& session,
                                                                          int64_t first_seq) = 0;
};

// search_chats then read_chat, both for `project`.
std::vector<std::shared_ptr<core::Tool>> add_chat_tools(std::shared_ptr<ChatStore> store,
                                                        const Uuid& project);

ToolResult search_chats_call(ChatStore& store, const Uuid& project, const ToolContext& ctx,
                             const Json& args);
ToolResult read_chat_call(ChatStore& store, const Uuid& project, const Json& args);

}  // namespace qm::tools
