// The strict reader of cards the model writes, and the assembly of a card
// from checked components. Every check stops at the first problem and answers
// one sentence naming the field by its path (questions[0].options[2]) and
// saying what to change; the sentence goes back to the model as its tool
// call's failure. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "ui-components/card.h"

namespace qm::ui {

// The largest card, in bytes of its compact JSON form.
inline constexpr size_t kMaxCardBytes = 65536;

// Reads one component written by the model. `kinds` are the kinds accepted
// here, in the order messages list them; `path` names the component.
Result<Component, std::string> validate_card(const Json& value, std::string_view path,
                                             std::span<const std::string_view> kinds,
                                             bool header_required);

// 2 to 6 options, each trusted and none repeated; `path` names the list.
Status check_choice_options(const std::vector<std::string>& options, std::string_view path);

// A subject takes no placeholders.
Status check_subject_placeholders(std::string_view subject, std::string_view path);

// The checks of a draft's texts that the mail tools run before building its
// card; a reply has no subject.
Status email_draft_component(const std::optional<std::string>& subject, std::string_view body);

// Checks each component as if the model had written it, then assembles.
Result<Card, std::string> build_card(const std::vector<Component>& components);

// Unique ids, the fallback text, catalogue version 1 and the size limit.
// `list_name` ("components" or "questions") names the list in messages.
Result<Card, std::string> assemble_card(std::vector<Component> components,
                                        std::string_view list_name);

}  // namespace qm::ui
