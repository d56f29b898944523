/*
 * Puts cards and answers into words. component_text describes one component in plain text, and
 * card_fallback_text joins such descriptions into the text a card carries as its fallback.
 * render_card_answers looks up the question behind each answer by id and returns JSON that holds
 * the two side by side.
 */
#include "ui-components/card_text.h"

namespace qm::ui {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Header "Scope" and label "Which pages?" give "Scope: Which pages?".
std::string first_line(const std::optional<std::string>& header, const std::string& label) {
  if (header) return *header + ": " + label;
  return label;
}

// The pointer leads into the card; null means that no component has this id.
const Component* find_component(const Card& card, const std::string& id) {
  for (const Component& component : card.components) {
    if (component_id(component) == id) return &component;
  }
  return nullptr;
}

}  // namespace

std::string component_text(const Component& component) {
  if (const auto* draft = std::get_if<EmailDraft>(&component)) {
    std::string out = "Email draft";
    if (!draft->to.empty()) out += "\nTo: " + join(draft->to, ", ");
    if (!draft->cc.empty()) out += "\nCc: " + join(draft->cc, ", ");
    out += "\nSubject: " + draft->subject;
    out += "\n\n" + draft->body;
    return out;
  }
  if (const auto* choice = std::get_if<Choice>(&component)) {
    std::string out = first_line(choice->header, choice->label);
    out += "\nOptions: " + join(choice->options, " / ");
    // For the options Red and Blue the line then reads "Options: Red / Blue, or another answer".
    if (choice->allow_other) out += ", or another answer";
    return out;
  }
  const auto& field = std::get<TextField>(component);
  std::string out = first_line(field.header, field.label);
  if (!field.required) out += " (optional)";
  if (field.value) out += "\nSuggested: " + *field.value;
  return out;
}

std::string card_fallback_text(std::span<const Component> components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += component_text(components[i]);
  }
  return out;
}

Json render_card_answers(const Card& card, const CardAnswers& answers) {
  Json list = Json::array();
  for (const Answer& answer : answers.answers) {
    // An id that the card lacks, or that belongs to an email draft, still yields an entry, with a
    // null header and an empty question.
    const Component* component = find_component(card, answer.id);
    Json header = nullptr;
    std::string question;
    if (component != nullptr) {
      if (const auto* field = std::get_if<TextField>(component)) {
        if (field->header) header = *field->header;
        question = field->label;
      } else if (const auto* choice = std::get_if<Choice>(component)) {
        if (choice->header) header = *choice->header;
        question = choice->label;
      }
    }
    // Settled before the value is read, so an unset value is not dereferenced. An optional field
    // left blank has no value and skipped false, and it is worded as skipped here too.
    const bool none = answer.skipped || !answer.value;
    list.push_back(
        Json{{"answer", none ? std::string("skipped: continue with a placeholder") : *answer.value},
             {"header", std::move(header)},
             {"id", answer.id},
             {"question", std::move(question)}});
  }
  return Json{{"answers", std::move(list)}, {"skipped_all", answers.skipped_all}};
}

}  // namespace qm::ui
