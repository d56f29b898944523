// The questions of the ask_user tool: one call carries one to four questions,
// which become one card that pauses the turn until the user answers. Pure
// functions, safe from any thread.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "ui-components/card.h"

namespace qm::ui {

// The card made of an ask_user call's questions, or one sentence telling the
// model what to correct ("questions is missing; pass 1 to 4 questions").
Result<Card, std::string> questions_from_arguments(const Json& arguments);

// The input schema the ask_user tool declares; the same on every call.
Json ask_user_input_schema();

// The content of the question's tool result: {"answers": one entry per
// answer with its question, "skipped_all": bool}. Cannot fail.
Json answers_result(const CardAnswers& reply, const Card& card);

}  // namespace qm::ui
