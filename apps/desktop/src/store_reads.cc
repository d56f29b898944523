/*
 * Answers small read-only questions from the store: a setting, a chat's project or title, and
 * which chats wait for an approval. Single values go through single_text, which keeps a failed
 * query apart from a missing value. The waiting chats come from one SQL query run by
 * StoreWaitingChats. Statements live inside the with_connection callbacks, and what leaves is
 * plain text or the error's headline.
 */
#include "desktop/store_reads.h"

namespace qm::desktop {
namespace {

std::string sentence(const store::StoreError& error) { return error.headline(); }

// A chat waits while an approval request of it has neither a resolution nor a
// tool result for the same call id later in the same chat.
constexpr const char* kPendingApprovals =
    "SELECT DISTINCT r.session_id, s.project_id FROM events r JOIN sessions s ON s.session_id = r.session_id "
    "WHERE r.body LIKE '{\"type\":\"approval_requested\"%' AND NOT EXISTS (SELECT 1 FROM events x "
    "WHERE x.session_id = r.session_id AND x.seq > r.seq AND (x.body LIKE '{\"type\":\"approval_resolved\"%' "
    "OR x.body LIKE '{\"type\":\"tool_result\"%') AND json_extract(x.body, '$.id') = json_extract(r.body, '$.id')) "
    "ORDER BY r.session_id";

// Binds one parameter and reads the first column of the first row; further rows are ignored. No
// row and a NULL column both give an empty optional, so callers can't tell them apart.
Result<std::optional<std::string>, std::string> single_text(store::Store& store, const char* sql,
                                                            const std::string& param) {
  return store.with_connection([&](store::Connection& c) -> Result<std::optional<std::string>, std::string> {
    auto statement = c.prepare(sql);
    if (!statement.ok()) return Err(sentence(statement.error()));
    statement->bind(1, param);
    auto row = statement->step();
    if (!row.ok()) return Err(sentence(row.error()));
    if (!*row || statement->is_null(0)) return std::optional<std::string>();
    auto text = statement->text(0);
    if (!text.ok()) return Err(sentence(text.error()));
    return std::optional<std::string>(std::move(*text));
  });
}

}  // namespace

Result<std::optional<std::string>, std::string> StoreWaitingChats::kv_get(const std::string& key) {
  return read_setting(store_, key);
}

Result<std::vector<std::pair<std::string, std::string>>, std::string> StoreWaitingChats::pending_approvals() {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  return store_.with_connection([&](store::Connection& c) -> Result<Rows, std::string> {
    // The LIKE patterns match the start of the body, so they rely on type being written as its
    // first key. DISTINCT lists a chat once however many requests wait. With requests a at seq 5
    // and b at seq 6, and a result for a at seq 7, the chat is still listed because of b.
    auto statement = c.prepare(kPendingApprovals);
    if (!statement.ok()) return Err(sentence(statement.error()));
    Rows rows;
    while (true) {
      auto row = statement->step();
      // An error part way through drops the rows read so far, so a caller never gets a partial
      // list.
      if (!row.ok()) return Err(sentence(row.error()));
      if (!*row) break;
      auto chat = statement->text(0);
      auto project = statement->text(1);
      if (!chat.ok()) return Err(sentence(chat.error()));
      if (!project.ok()) return Err(sentence(project.error()));
      rows.emplace_back(std::move(*chat), std::move(*project));
    }
    return rows;
  });
}

Result<size_t, std::string> count_waiting_chats(store::Store& store) {
  StoreWaitingChats source(store);
  // Calls the overload that takes a source, not this function again.
  return count_waiting_chats(source);
}

Result<std::optional<std::string>, std::string> read_setting(store::Store& store, const std::string& key) {
  return single_text(store, "SELECT value FROM kv WHERE key = ?1", key);
}

Result<std::optional<Uuid>, std::string> chat_project(store::Store& store, const Uuid& chat) {
  auto text = single_text(store, "SELECT project_id FROM sessions WHERE session_id = ?1", chat.text());
  if (!text.ok()) return Err(std::move(text).error());
  // Empty both for an unknown chat and for a chat without a project.
  if (!text->has_value()) return std::optional<Uuid>();
  auto id = Uuid::parse(**text);
  // A stored id that doesn't parse is an error, not a missing project, so damaged data shows up.
  if (!id) return Err("the chat's project id \"" + **text + "\" is not a UUID");
  return std::optional<Uuid>(*id);
}

Result<std::optional<std::string>, std::string> chat_title(store::Store& store, const Uuid& chat) {
  auto text = single_text(store, "SELECT renamed FROM sessions WHERE session_id = ?1", chat.text());
  if (!text.ok()) return Err(std::move(text).error());
  // No value when the chat is unknown or its renamed column is NULL; a title of nothing but white
  // space becomes the default below.
  if (!text->has_value()) return std::optional<std::string>();
  const std::string& t = **text;
  const auto first = t.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::optional<std::string>("New chat");
  const auto last = t.find_last_not_of(" \t\r\n");
  // For "  Trip " first is 2 and last is 5, so four characters from 2 on give "Trip".
  return std::optional<std::string>(t.substr(first, last - first + 1));
}

}  // namespace qm::desktop
