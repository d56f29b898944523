// The type of each chat's newest event, read from the head of its body:
// what a start-up needs to find the chats whose last turn never ended,
// without reading whole bodies (a tool result can be megabytes).
#include <string>

#include "store/connection.h"
#include "store/store.h"

namespace qm::store {
namespace {

// The head of a stored body, {"type":"<tag>",...}, gives the tag; a body in
// any other form gives nothing.
std::string type_of_head(std::string_view head) {
  constexpr std::string_view kOpen = "{\"type\":\"";
  if (head.substr(0, kOpen.size()) != kOpen) return {};
  head.remove_prefix(kOpen.size());
  const size_t end = head.find('"');
  if (end == std::string_view::npos) return {};
  return std::string(head.substr(0, end));
}

Result<std::vector<NewestEvent>, StoreError> newest_event_types(Connection& db) {
  // The session index keeps each chat's newest seq; its event is one
  // primary-key lookup away. 64 characters hold every tag's head.
  auto stmt = db.prepare(
      "SELECT s.session_id, substr(e.body, 1, 64) FROM sessions s\n"
      "JOIN events e ON e.session_id = s.session_id AND e.seq = s.last_seq");
  if (!stmt.ok()) return Err(std::move(stmt).error());
  std::vector<NewestEvent> out;
  while (true) {
    auto row = stmt->step();
    if (!row.ok()) return Err(std::move(row).error());
    if (!*row) break;
    auto chat = stmt->text(0);
    if (!chat.ok()) return Err(std::move(chat).error());
    auto head = stmt->text(1);
    if (!head.ok()) return Err(std::move(head).error());
    auto id = Uuid::parse(*chat);
    if (!id) continue;  // not a chat this version wrote
    out.push_back(NewestEvent{*id, type_of_head(*head)});
  }
  return out;
}

}  // namespace

Result<std::vector<NewestEvent>, StoreError> Store::newest_event_types() {
  return with_reader([&](Connection& c) { return store::newest_event_types(c); });
}

}  // namespace qm::store
