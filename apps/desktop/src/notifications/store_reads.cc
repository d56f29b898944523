/*
 * Reads settings, pending approvals and a chat's project or title from the store for the
 * notification code. A failed read returns only the error's headline as text, while an empty
 * optional from the store is passed on as success, so callers must tell the two apart.
 * StoreWaitingChats wraps the store as the source that the counting overload reads.
 */
#include "desktop/notifications/store_reads.h"

namespace qm::desktop {

Result<std::optional<std::string>, std::string> StoreWaitingChats::kv_get(const std::string& key) {
  return read_setting(store_, key);
}

Result<std::vector<std::pair<std::string, std::string>>, std::string>
StoreWaitingChats::pending_approvals() {
  auto rows = store_.pending_approvals();
  if (!rows.ok()) return Err(rows.error().headline());
  // The filters compare ids as the interface writes them: hyphenated lowercase text.
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows->size());
  for (const auto& [chat, project] : *rows) out.emplace_back(chat.text(), project.text());
  return out;
}

Result<size_t, std::string> count_waiting_chats(store::Store& store) {
  // The wrapper lives on the stack for this one call, and passing it picks the overload that takes
  // a source, not this one again.
  StoreWaitingChats source(store);
  return count_waiting_chats(source);
}

Result<std::optional<std::string>, std::string> read_setting(store::Store& store,
                                                             const std::string& key) {
  auto value = store.kv_get(key);
  if (!value.ok()) return Err(value.error().headline());
  return std::move(*value);
}

Result<std::optional<Uuid>, std::string> chat_project(store::Store& store, const Uuid& chat) {
  auto project = store.session_project(chat);
  if (!project.ok()) return Err(project.error().headline());
  return *project;
}

Result<std::optional<std::string>, std::string> chat_title(store::Store& store, const Uuid& chat) {
  auto title = store.session_title(chat);
  if (!title.ok()) return Err(title.error().headline());
  return std::move(*title);
}

}  // namespace qm::desktop
