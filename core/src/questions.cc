// Until the cards subsystem's own reader is linked in, a minimal reader of
// ask_user's questions and renderer of the answers, enough for the engine's
// question handling.
#include "core/cards.h"

namespace qm::core {
namespace {

// A missing field and one that is not text look the same to the caller.
std::optional<std::string> text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Stops at the first problem and returns a message that names the question counted from 1, so a
// bad second entry reads "question 2". No partly filled card is returned.
Result<ui::Card, std::string> card_from_questions(const Json& args) {
  if (!args.is_object() || !args.contains("questions")) {
    return Err(std::string("questions is missing; pass 1 to 4 questions"));
  }
  const Json& questions = args["questions"];
  if (!questions.is_array() || questions.empty() || questions.size() > 4) {
    return Err(std::string("questions must be a list of 1 to 4 questions"));
  }
  ui::Card card;
  for (size_t i = 0; i < questions.size(); ++i) {
    const Json& q = questions[i];
    std::string where = "question " + std::to_string(i + 1);
    if (!q.is_object()) return Err(where + " must be an object");
    auto id = text(q, "id");
    auto label = text(q, "label");
    if (!id || id->empty()) return Err(where + " needs an id");
    if (!label || label->empty()) return Err(where + " needs a label");
    auto options = q.find("options");
    // A list of options, even an empty one, makes a choice. Without one, or when the field is not
    // a list, the question becomes a free text field.
    if (options != q.end() && options->is_array()) {
      ui::Choice choice{*id, text(q, "header"), *label, {}, true};
      for (const auto& o : *options) {
        if (!o.is_string()) return Err(where + " has an option that is not text");
        choice.options.push_back(o.get<std::string>());
      }
      // An answer outside the list is allowed unless the question carries a JSON false here; a
      // value of another type leaves the default.
      if (auto other = q.find("allow_other"); other != q.end() && other->is_boolean()) {
        choice.allow_other = other->get<bool>();
      }
      card.components.push_back(std::move(choice));
    } else {
      ui::TextField field{*id, text(q, "header"), *label, text(q, "placeholder"), false, true, text(q, "value")};
      card.components.push_back(std::move(field));
    }
  }
  return card;
}

Json card_answers_result(const ui::CardAnswers& reply, const ui::Card&) {
  Json answers = Json::array();
  for (const auto& a : reply.answers) {
    Json entry = Json::object();
    entry["id"] = a.id;
    // A skipped answer wins over any value it carries, and the model is told to go on with a
    // placeholder. An answer that was not skipped but has no value becomes empty text.
    entry["answer"] = a.skipped ? Json("skipped: continue with a placeholder") : Json(a.value.value_or(""));
    answers.push_back(std::move(entry));
  }
  return Json{{"answers", std::move(answers)}, {"skipped_all", reply.skipped_all}};
}

}  // namespace qm::core
