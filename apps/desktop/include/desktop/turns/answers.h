// The blocking steps behind resolve_approval and answer_question: the user's
// decision on an approval card, or their answers to a question card, written
// into the chat's log for the engine to find when the turn continues.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/uuid.h"
#include "core/event_sink.h"
#include "store/store.h"

namespace qm::desktop {

class StoreCell;

inline constexpr const char* kAlreadyAnswered = "This question is already answered.";
inline constexpr const char* kNoSuchQuestion = "This chat has no such question.";
inline constexpr const char* kQuestionTooOld =
    "This question was asked in an older version of Quenmoor and can't be answered.";

// Appends approval_resolved {id, approved, "desktop-user", no note, the
// choice only when approved}. Nothing is checked against the log.
Result<void, std::string> record_approval(StoreCell& cell, std::string_view session_id,
                                          const std::string& id, bool approved,
                                          const std::optional<Json>& choice);

// Checks the answers against the question's card and appends
// question_answered. The read and the append happen under the store's lock,
// so two answers sent at once cannot both pass the already-answered check.
Result<void, std::string> record_answers(StoreCell& cell, std::string_view session_id,
                                         const std::string& id, const Json& answers);
// The same over the store itself (tests).
Result<void, std::string> record_answers_in(store::Store& store, const Uuid& session,
                                            const std::string& id, const Json& answers);
// The checks alone over any event list: the question_answered event to
// append, or the failure.
Result<core::events::QuestionAnswered, std::string> answer_for(
    const std::vector<core::StoredEvent>& events, const std::string& id, const Json& answers);

}  // namespace qm::desktop
