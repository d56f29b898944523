/*
 * Turns a JSON answer set for a card into one Answer per question, in the card's own order.
 * card_questions picks the components that can be answered, and parse_card_answers keeps a slot
 * beside each of them: entries fill slots in whatever order they come, then gaps are filled or
 * refused, then needs_answer decides whether a blank one may stand. The first problem found ends
 * the parse with a message.
 */
#include "ui-components/card_answers.h"

#include "ui-components/text_rules.h"
#include "unicode.h"

namespace qm::ui {
namespace {

constexpr std::string_view kAnswerSetFields[] = {"answers", "skipped_all"};
constexpr std::string_view kAnswerFields[] = {"id", "value", "skipped"};
// Counted in characters, not bytes. The error message spells out 4000 as fixed text, so the two
// have to change together.
constexpr size_t kMaxAnswerChars = 4000;

// Expands to several statements, so it needs braces when it is the body of an if. On failure it
// returns from the enclosing function.
#define QM_READ(var, expr)                                         \
  auto var##_read = (expr);                                        \
  if (!var##_read.ok()) return Err(std::move(var##_read).error()); \
  auto var = std::move(var##_read).value()

// A choice has no required flag, so it needs either an answer or a skip.
bool needs_answer(const Component& question) {
  if (const auto* field = std::get_if<TextField>(&question)) return field->required;
  return true;
}

}  // namespace

// The pointers lead into card.components, so they hold only while the card lives and that vector
// is unchanged.
std::vector<const Component*> card_questions(const Card& card) {
  std::vector<const Component*> out;
  for (const Component& component : card.components) {
    if (!std::holds_alternative<EmailDraft>(component)) out.push_back(&component);
  }
  return out;
}

Result<CardAnswers, std::string> parse_card_answers(const Card& card, const Json& answers) {
  if (!answers.is_object()) {
    return Err("answers must be an object, not " + std::string(json_kind_name(answers)));
  }
  const ObjectScope top{answers, "answers"};
  QM_TRY_VOID(check_known_fields(top, kAnswerSetFields, "an answer set"));
  QM_READ(skipped_all_flag, optional_flag(top, "skipped_all"));
  const bool skipped_all = skipped_all_flag.value_or(false);
  const Json* list = field_value(top, "answers");
  if (list != nullptr && !list->is_array()) {
    return Err("answers must be a list, not " + std::string(json_kind_name(*list)));
  }

  const std::vector<const Component*> questions = card_questions(card);
  std::vector<std::optional<Answer>> slots(questions.size());
  const size_t entries = list == nullptr ? 0 : list->size();
  for (size_t i = 0; i < entries; ++i) {
    const Json& entry = (*list)[i];
    const std::string path = "answers[" + std::to_string(i) + "]";
    if (!entry.is_object()) {
      return Err(path + " must be an object, not " + std::string(json_kind_name(entry)));
    }
    const ObjectScope scope{entry, path};
    QM_TRY_VOID(check_known_fields(scope, kAnswerFields, "an answer"));
    QM_READ(id, required_text(scope, "id", std::nullopt, true));
    size_t q = 0;
    while (q < questions.size() && component_id(*questions[q]) != id) ++q;
    if (q == questions.size()) {
      return Err(path + ".id \"" + shorten_for_message(id, 40) +
                 "\" is not a question on this card");
    }
    if (slots[q]) return Err(path + ".id \"" + id + "\" is answered twice");
    // With skipped_all set, an entry's own flag is not read and the entry counts as skipped, so
    // one that carries a value is refused below.
    bool skipped = true;
    if (!skipped_all) {
      QM_READ(flag, optional_flag(scope, "skipped"));
      skipped = flag.value_or(false);
    }
    std::optional<std::string> value;
    if (const Json* v = field_value(scope, "value")) {
      if (!v->is_string()) {
        return Err(path + ".value must be text or null, not " + std::string(json_kind_name(*v)));
      }
      const auto& text = v->get_ref<const std::string&>();
      // Blank text counts as no value. Other text is kept with its outer spaces, so " Yes" does
      // not match the option "Yes" below.
      if (!unicode::trim(text).empty()) value = text;
    }
    if (skipped && value) return Err(path + " is skipped but has a value");
    if (value) {
      const size_t n = unicode::count_chars(*value);
      if (n > kMaxAnswerChars) {
        return Err(path + ".value has " + std::to_string(n) +
                   " characters; an answer takes at most 4000");
      }
      if (const auto* choice = std::get_if<Choice>(questions[q]); choice && !choice->allow_other) {
        bool listed = false;
        for (const std::string& option : choice->options) listed = listed || option == *value;
        if (!listed) {
          return Err(path + ".value \"" + shorten_for_message(*value, 40) +
                     "\" is not one of the options of \"" + choice->id + "\"");
        }
      }
    }
    slots[q] = Answer{std::move(id), std::move(value), skipped};
  }

  CardAnswers out;
  out.skipped_all = skipped_all;
  // After this loop each slot is filled, which the dereference in the next loop relies on.
  for (size_t q = 0; q < questions.size(); ++q) {
    if (slots[q]) continue;
    const std::string& id = component_id(*questions[q]);
    if (!skipped_all) return Err("\"" + id + "\" has no answer");
    slots[q] = Answer{id, std::nullopt, true};
  }
  for (size_t q = 0; q < questions.size(); ++q) {
    const Answer& answer = *slots[q];
    // An optional text field may pass with neither a value nor a skip.
    if (needs_answer(*questions[q]) && !answer.value && !answer.skipped) {
      return Err("\"" + answer.id + "\" is required; answer it or skip it");
    }
    out.answers.push_back(answer);
  }
  return out;
}

}  // namespace qm::ui
