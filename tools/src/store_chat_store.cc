/*
 * Passes chat searches and lookups on to the store, turning its errors into their headline text
 * and its hits into ChatHit values.
 */
#include "tools/store_chat_store.h"

namespace qm::tools {

Result<std::vector<ChatHit>, std::string> StoreChatStore::search_chat_text(
    const Uuid& project, const Uuid& current, const std::string& query,
    const std::optional<std::string>& after, const std::optional<std::string>& before, int limit) {
  auto hits = store_->search_chat_text(project, current, query, after, before, limit);
  if (!hits.ok()) return Err(hits.error().headline());
  std::vector<ChatHit> out;
  out.reserve(hits->size());
  for (auto& hit : *hits) {
    // The strings are moved out of the store's result, which is not used again.
    out.push_back(ChatHit{hit.session_id, hit.seq, std::move(hit.ts), std::move(hit.title),
                          std::move(hit.role), std::move(hit.snippet)});
  }
  return out;
}

Result<std::optional<Uuid>, std::string> StoreChatStore::session_project(const Uuid& session) {
  auto project = store_->session_project(session);
  if (!project.ok()) return Err(project.error().headline());
  // An empty optional is a successful answer and stays distinct from a failed lookup.
  return *project;
}

Result<std::vector<core::StoredEvent>, std::string> StoreChatStore::events_from(const Uuid& session,
                                                                                int64_t first_seq) {
  auto events = store_->events_from(session, first_seq);
  if (!events.ok()) return Err(events.error().headline());
  // Calling value() on the moved result lets the event list be moved out, not copied.
  return std::move(events).value();
}

}  // namespace qm::tools
