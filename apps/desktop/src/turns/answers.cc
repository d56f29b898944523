/*
 * Writes the user's decisions into a chat's event log: approvals or refusals of a request, and
 * answers to a question card. An approval is appended without looking at earlier events, while
 * answers are first checked against the stored log by answer_for. That check and its append run
 * inside one `with_connection` call, on the same connection. Each failure comes back as text.
 */
#include "desktop/turns/answers.h"

#include "desktop/projects/project_records.h"
#include "desktop/state/store_cell.h"
#include "store/event_log.h"
#include "ui-components/card_answers.h"

namespace qm::desktop {

Result<void, std::string> record_approval(StoreCell& cell, std::string_view session_id,
                                          const std::string& id, bool approved,
                                          const std::optional<Json>& choice) {
  auto session = read_uuid(session_id);
  if (!session.ok()) return Err(session.error());
  auto store = cell.handle();
  if (!store.ok()) return Err(store.error());
  // The choice is kept only with an approval: a refusal that arrives with a choice is stored
  // without it.
  core::events::ApprovalResolved event{id, approved, "desktop-user", std::nullopt,
                                       approved ? choice : std::nullopt};
  auto appended = (*store)->append(*session, event);
  if (!appended.ok()) return Err(appended.error().headline());
  return {};
}

// Walks the events once. A question with this id is remembered, the latest one winning, and an
// answer with this id ends the walk with an error, so a second answer never yields an event. The
// caller has to pass the chat's log from its start, or an earlier answer could be missed.
Result<core::events::QuestionAnswered, std::string> answer_for(
    const std::vector<core::StoredEvent>& events, const std::string& id, const Json& answers) {
  const core::events::QuestionAsked* asked = nullptr;
  for (const auto& stored : events) {
    if (const auto* q = std::get_if<core::events::QuestionAsked>(&stored.event); q && q->id == id)
      asked = q;
    if (const auto* a = std::get_if<core::events::QuestionAnswered>(&stored.event);
        a && a->id == id)
      return Err(std::string(kAlreadyAnswered));
  }
  if (asked == nullptr) return Err(std::string(kNoSuchQuestion));
  // Without its card there is nothing to check the answers against.
  if (!asked->card) return Err(std::string(kQuestionTooOld));
  auto parsed = ui::parse_card_answers(*asked->card, answers);
  if (!parsed.ok()) return Err(parsed.error());
  return core::events::QuestionAnswered{id, std::move(*parsed)};
}

Result<void, std::string> record_answers_in(store::Store& store, const Uuid& session,
                                            const std::string& id, const Json& answers) {
  return store.with_connection([&](store::Connection& db) -> Result<void, std::string> {
    auto events = store::events_from(db, session, 0);
    if (!events.ok()) return Err(events.error().headline());
    auto answer = answer_for(*events, id, answers);
    if (!answer.ok()) return Err(answer.error());
    // Rounds down to whole microseconds, so 1.2345678 s becomes 1.234567 s.
    const auto now =
        std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
    auto appended = store::append_event(db, session, *answer, now);
    if (!appended.ok()) return Err(appended.error().headline());
    return {};
  });
}

Result<void, std::string> record_answers(StoreCell& cell, std::string_view session_id,
                                         const std::string& id, const Json& answers) {
  auto session = read_uuid(session_id);
  if (!session.ok()) return Err(session.error());
  auto store = cell.handle();
  if (!store.ok()) return Err(store.error());
  return record_answers_in(**store, *session, id, answers);
}

}  // namespace qm::desktop
