// Cards and answers as text: the plain-text form every card carries as its
// fallback, and the answers as the model reads them. Pure functions.
#pragma once

#include <span>
#include <string>

#include "base/json.h"
#include "ui-components/card.h"

namespace qm::ui {

// The text form of one component, from its fields unchanged.
std::string component_text(const Component& component);
// component_text of each component, joined by one blank line.
std::string card_fallback_text(std::span<const Component> components);
// {"answers": [{"answer", "header", "id", "question"}...], "skipped_all"}: the
// answers with the questions they answer, as handed to the model.
Json render_card_answers(const Card& card, const CardAnswers& answers);

}  // namespace qm::ui
