// Cards: small forms the assistant puts before the user (the questions of
// ask_user, e-mail drafts), and the user's answers. Plain values that own
// their texts; the limits on them are enforced by the card builders
// (card_validation.h), not by these types. JSON forms: card_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::ui {

struct TextField {
  std::string id;
  std::optional<std::string> header;
  std::string label;
  std::optional<std::string> placeholder;
  bool multiline = false;
  bool required = true;
  std::optional<std::string> value;
  bool operator==(const TextField&) const = default;
};

struct Choice {
  std::string id;
  std::optional<std::string> header;
  std::string label;
  std::vector<std::string> options;
  bool allow_other = true;
  bool operator==(const Choice&) const = default;
};

struct EmailDraft {
  std::string id;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::string subject;
  std::string body;
  std::vector<std::string> attachments;  // the files' names, as the card lists them
  bool operator==(const EmailDraft&) const = default;
};

using Component = std::variant<TextField, Choice, EmailDraft>;

// The component's key, which answers name.
inline const std::string& component_id(const Component& component) {
  return std::visit([](const auto& c) -> const std::string& { return c.id; }, component);
}

struct Card {
  uint32_t catalogue_version = 1;
  std::vector<Component> components;
  std::string fallback;
  bool operator==(const Card&) const = default;
};

struct Answer {
  std::string id;
  std::optional<std::string> value;
  bool skipped = false;
  bool operator==(const Answer&) const = default;
};

struct CardAnswers {
  std::vector<Answer> answers;
  bool skipped_all = false;
  bool operator==(const CardAnswers&) const = default;
};

}  // namespace qm::ui
