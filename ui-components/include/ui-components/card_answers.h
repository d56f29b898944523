// The user's answers to a card, checked strictly against the card they
// answer. Pure function, safe from any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "ui-components/card.h"

namespace qm::ui {

// The card's questions: its components other than e-mail drafts, in order.
std::vector<const Component*> card_questions(const Card& card);

// Reads {"answers": [{"id", "value", "skipped"}...], "skipped_all"} against
// the card: one answer per question, in card order, or one sentence naming
// the first problem. The card is never changed.
Result<CardAnswers, std::string> parse_card_answers(const Card& card, const Json& answers);

}  // namespace qm::ui
