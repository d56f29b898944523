// JSON forms of cards, components and answers, and the typed readers that
// read them back (from the event log, from the interface). The writers put
// the keys in the fixed order of the card model (`kind` first, then the
// variant's fields) when they write text; a card that passed through a
// generic JSON object may come back with its keys sorted, and the readers
// accept any order. The typed readers apply no limits: they accept whatever
// a card builder once wrote. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "ui-components/card.h"

namespace qm::ui {

// `header`, `placeholder` and `value` are left out when absent; every other
// field is written, defaults and an empty `cc` included.
Json component_to_json(const Component& component);
// {catalogue_version, components, fallback}.
Json card_to_json(const Card& card);
// {id, value (null when none), skipped}.
Json answer_to_json(const Answer& answer);
// {answers, skipped_all}.
Json answers_to_json(const CardAnswers& answers);

// Compact text in the model's key order. The card's size in bytes is the
// size of this text.
std::string component_json_text(const Component& component);
std::string card_json_text(const Card& card);
std::string answers_json_text(const CardAnswers& answers);

// Typed readers. A JSON value cannot hold a key twice, so repeated fields
// are only caught by the *_from_json_text readers.
Result<Component, std::string> component_from_json(const Json& value);
Result<Card, std::string> card_from_json(const Json& value);
Result<Answer, std::string> answer_from_json(const Json& value);
Result<CardAnswers, std::string> answers_from_json(const Json& value);

// Parse the text, refusing any object that names a key twice, then read.
Result<Card, std::string> card_from_json_text(std::string_view text);
Result<Component, std::string> component_from_json_text(std::string_view text);
Result<CardAnswers, std::string> answers_from_json_text(std::string_view text);

}  // namespace qm::ui
