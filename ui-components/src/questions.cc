/*
 * Turns the JSON arguments of an ask_user call into a card, builds the matching input schema, and
 * renders the user's answers. questions_from_arguments checks from the outside in: object, field
 * names, list, list length, then each question through validate_card, and the first error ends the
 * work. The schema repeats limits that the code here applies by itself, such as 1 to 4 questions
 * and the two kinds, so a change to one needs the same change in the other.
 */
#include "ui-components/questions.h"

#include "ui-components/card_text.h"
#include "ui-components/card_validation.h"
#include "ui-components/text_rules.h"

namespace qm::ui {
namespace {

constexpr std::string_view kArgumentFields[] = {"questions"};
constexpr std::string_view kQuestionKinds[] = {"text_field", "choice"};

Json text_schema(int max_length) {
  return Json{{"type", "string"}, {"minLength", 1}, {"maxLength", max_length}};
}

}  // namespace

Result<Card, std::string> questions_from_arguments(const Json& arguments) {
  if (!arguments.is_object()) {
    return Err("arguments must be an object, not " + std::string(json_kind_name(arguments)) +
               "; write it as {\"kind\": \u2026, \"id\": \u2026, \u2026}");
  }
  // The path "arguments" is the one field_path leaves out, so errors name "questions" and not
  // "arguments.questions".
  const ObjectScope scope{arguments, "arguments"};
  QM_TRY_VOID(check_known_fields(scope, kArgumentFields, "ask_user"));
  auto list = optional_list(scope, "questions");
  if (!list.ok()) return Err(std::move(list).error());
  // A missing field and an explicit null both arrive here as nullptr, so this test has to come
  // before the double dereference.
  if (*list == nullptr) return Err(std::string("questions is missing; pass 1 to 4 questions"));
  const Json& questions = **list;
  if (questions.empty() || questions.size() > 4) {
    return Err("questions has " + std::to_string(questions.size()) +
               "; ask_user takes 1 to 4. Ask only what you cannot find or reasonably assume.");
  }
  std::vector<Component> components;
  for (size_t i = 0; i < questions.size(); ++i) {
    // The index goes into the path, so an error in the second question points at questions[1].
    auto component =
        validate_card(questions[i], "questions[" + std::to_string(i) + "]", kQuestionKinds, true);
    if (!component.ok()) return Err(std::move(component).error());
    components.push_back(std::move(component).value());
  }
  return assemble_card(std::move(components), "questions");
}

Json ask_user_input_schema() {
  Json properties = {
      {"kind", {{"type", "string"}, {"enum", Json::array({"text_field", "choice"})}}},
      {"id", text_schema(40)},
      {"header", text_schema(20)},
      {"label", text_schema(60)},
      {"placeholder", text_schema(80)},
      {"multiline", {{"type", "boolean"}}},
      {"required", {{"type", "boolean"}}},
      {"value", text_schema(2000)},
      {"options",
       {{"type", "array"}, {"minItems", 2}, {"maxItems", 6}, {"items", text_schema(60)}}},
      {"allow_other", {{"type", "boolean"}}},
  };
  // The schema asks for the same four fields whatever the kind, and does not tie options to
  // choice.
  Json question = {{"type", "object"},
                   {"properties", std::move(properties)},
                   {"required", Json::array({"kind", "id", "header", "label"})},
                   {"additionalProperties", false}};
  Json questions = {
      {"type", "array"}, {"minItems", 1}, {"maxItems", 4}, {"items", std::move(question)}};
  return Json{{"type", "object"},
              {"properties", {{"questions", std::move(questions)}}},
              {"required", Json::array({"questions"})},
              {"additionalProperties", false}};
}

Json answers_result(const CardAnswers& reply, const Card& card) {
  return render_card_answers(card, reply);
}

}  // namespace qm::ui
