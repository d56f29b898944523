// What the engine writes into approval cards and question cards: the
// one-sentence summary of what an approved call will do (per tool, from its
// arguments and the value its preparation resolved), the justification,
// preview and taint flag, the question card of an ask_user call, and how a
// stored answer becomes the call's result. Pure apart from asking the hooks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "core/event.h"
#include "core/event_sink.h"
#include "core/hook.h"

namespace qm::core {

// Control, invisible and layout-changing characters shown as escapes
// (\t, \n, \r, \u{200b}, ...).
std::string sanitize_card_text(std::string_view text);

std::string build_approval_card(std::string_view tool, const Json& args,
                                const std::optional<Json>& resolved);
std::string approval_justification(const Json& args);
std::optional<FileRef> approval_preview(const Json& args);
// Any hook saying yes gives yes; else any no gives no; no opinions give yes.
bool session_tainted(const HookChain& hooks, const Uuid& session,
                     const std::optional<std::string>& call_id);

// The card of an ask_user call, or "The question card was not shown: " and
// the refusal.
Result<ui::Card, std::string> question_card(const Json& args);

struct QuestionAnswered {
  Json content;
};
struct QuestionStale {
  Json content;
};
struct QuestionOpen {};
using QuestionState = std::variant<QuestionAnswered, QuestionStale, QuestionOpen>;

QuestionState answer_for_question(const std::vector<StoredEvent>& events,
                                  const std::string& call_id, const std::optional<ui::Card>& card);

}  // namespace qm::core
