/*
 * Checks components and builds cards from them. validate_card takes one JSON component, settles
 * its kind, id and header, and hands over to the reader for that kind, which applies the remaining
 * checks and returns a typed Component. assemble_card takes a list of components, refuses repeated
 * ids, writes the fallback and limits the stored size. build_card does both for components that
 * are already typed, by way of JSON, while email_draft_component checks a bare subject and body.
 * The first problem ends the work with a message that names its path.
 */
#include "ui-components/card_validation.h"

#include "ui-components/card_json.h"
#include "ui-components/card_text.h"
#include "ui-components/placeholders.h"
#include "ui-components/text_rules.h"
#include "ui-components/trust.h"

namespace qm::ui {
namespace {

// build_card sends typed components through component_to_json and then through these lists, so a
// field added to component_form has to be added here too.
constexpr std::string_view kTextFieldFields[] = {"kind",        "id",        "header",   "label",
                                                 "placeholder", "multiline", "required", "value"};
constexpr std::string_view kChoiceFields[] = {"kind",  "id",      "header",
                                              "label", "options", "allow_other"};
constexpr std::string_view kEmailDraftFields[] = {"kind",    "id",   "to",         "cc",
                                                  "subject", "body", "attachments"};
constexpr std::string_view kAllKinds[] = {"text_field", "choice", "email_draft"};

// Headers and the options of a choice use kHeaderTrust, labels and the placeholder of a text field
// use kLabelTrust, and a suggested value uses kValueTrust, which also turns the first switch off.
const TrustChecks kHeaderTrust{true, true, TrustChecks::Approval::all_forms};
const TrustChecks kLabelTrust{true, true, TrustChecks::Approval::verbs};
const TrustChecks kValueTrust{false, true, TrustChecks::Approval::off};

std::string join(std::span<const std::string_view> names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

#define QM_READ(var, expr)                                         \
  auto var##_read = (expr);                                        \
  if (!var##_read.ok()) return Err(std::move(var##_read).error()); \
  auto var = std::move(var##_read).value()

// Parses first, because check_placeholder_lines needs the segments and a text whose placeholders
// are well formed.
Status check_body(std::string_view body, const std::string& path) {
  auto segments = parse_placeholders(body);
  if (!segments.ok()) return Err(placeholder_error_message(path, segments.error()));
  return check_placeholder_lines(body, *segments, path);
}

Result<std::string, std::string> read_label(const ObjectScope& scope) {
  QM_READ(label, required_text(scope, "label", 60, false));
  QM_TRY_VOID(check_card_trust(label, field_path(scope, "label"), kLabelTrust));
  return label;
}

Result<Component, std::string> read_choice(const ObjectScope& scope, std::string id,
                                           std::optional<std::string> header) {
  QM_READ(label, read_label(scope));
  // No limit on the count is passed here; check_choice_options holds it to 2 to 6, with messages
  // that say what to do instead.
  QM_READ(options, text_list(scope, "options", std::nullopt, 60, false));
  QM_TRY_VOID(check_choice_options(options, field_path(scope, "options")));
  QM_READ(allow_other, optional_flag(scope, "allow_other"));
  Choice choice;
  choice.id = std::move(id);
  choice.header = std::move(header);
  choice.label = std::move(label);
  choice.options = std::move(options);
  choice.allow_other = allow_other.value_or(true);
  return Component(std::move(choice));
}

Result<Component, std::string> read_text_field(const ObjectScope& scope, std::string id,
                                               std::optional<std::string> header) {
  // Read before value, because it is passed to the check of that text.
  QM_READ(multiline, optional_flag(scope, "multiline"));
  const bool is_multiline = multiline.value_or(false);
  QM_READ(label, read_label(scope));
  QM_READ(placeholder, optional_text(scope, "placeholder", 80, false));
  if (placeholder) {
    QM_TRY_VOID(check_card_trust(*placeholder, field_path(scope, "placeholder"), kLabelTrust));
  }
  QM_READ(value, optional_text(scope, "value", 2000, is_multiline));
  if (value) QM_TRY_VOID(check_card_trust(*value, field_path(scope, "value"), kValueTrust));
  QM_READ(required, optional_flag(scope, "required"));
  TextField field;
  field.id = std::move(id);
  field.header = std::move(header);
  field.label = std::move(label);
  field.placeholder = std::move(placeholder);
  field.multiline = is_multiline;
  field.required = required.value_or(true);
  field.value = std::move(value);
  return Component(std::move(field));
}

Result<Component, std::string> read_email_draft(const ObjectScope& scope, std::string id) {
  // A draft must give `to` even when it has no recipients: [] goes on to text_list, while a
  // missing key stops here. cc and attachments have no such check.
  if (field_value(scope, "to") == nullptr) {
    return Err(field_path(scope, "to") + " is missing; list the recipients, or [] for none");
  }
  QM_READ(body, required_text(scope, "body", 20000, true));
  QM_TRY_VOID(check_body(body, field_path(scope, "body")));
  QM_READ(subject, required_text(scope, "subject", 200, false));
  QM_TRY_VOID(check_subject_placeholders(subject, field_path(scope, "subject")));
  QM_READ(to, text_list(scope, "to", 20, 320, false));
  QM_READ(cc, text_list(scope, "cc", 20, 320, false));
  QM_READ(attachments, text_list(scope, "attachments", 20, 200, false));
  EmailDraft draft;
  draft.attachments = std::move(attachments);
  draft.id = std::move(id);
  draft.to = std::move(to);
  draft.cc = std::move(cc);
  draft.subject = std::move(subject);
  draft.body = std::move(body);
  return Component(std::move(draft));
}

}  // namespace

Result<Component, std::string> validate_card(const Json& value, std::string_view path,
                                             std::span<const std::string_view> kinds,
                                             bool header_required) {
  const std::string where(path);
  if (!value.is_object()) {
    return Err(where + " must be an object, not " + std::string(json_kind_name(value)) +
               "; write it as {\"kind\": \u2026, \"id\": \u2026, \u2026}");
  }
  const ObjectScope scope{value, where};
  const Json* kind_value = field_value(scope, "kind");
  if (kind_value == nullptr) {
    return Err(where + ".kind is missing; set it to one of " + join(kinds));
  }
  if (!kind_value->is_string()) {
    return Err(where + ".kind must be text naming one of " + join(kinds) + ", not " +
               std::string(json_kind_name(*kind_value)));
  }
  const auto& kind = kind_value->get_ref<const std::string&>();
  bool accepted = false;
  for (std::string_view k : kinds) accepted = accepted || k == kind;
  if (!accepted) {
    return Err(where + ".kind \"" + shorten_for_message(kind, 40) +
               "\" is not a component here; use one of " + join(kinds));
  }
  // A name in `kinds` beyond the three known ones would be checked against the email_draft fields
  // here and then be read as a text_field at the end, so a new kind needs a branch in both places.
  if (kind == "text_field") {
    QM_TRY_VOID(check_known_fields(scope, kTextFieldFields, "text_field"));
  } else if (kind == "choice") {
    QM_TRY_VOID(check_known_fields(scope, kChoiceFields, "choice"));
  } else {
    QM_TRY_VOID(check_known_fields(scope, kEmailDraftFields, "email_draft"));
  }
  QM_READ(id, required_text(scope, "id", std::nullopt, false));
  QM_TRY_VOID(check_card_id(id, field_path(scope, "id")));
  std::optional<std::string> header;
  if (header_required) {
    QM_READ(text, required_text(scope, "header", 20, false));
    header = std::move(text);
  } else {
    QM_READ(text, optional_text(scope, "header", 20, false));
    header = std::move(text);
  }
  if (header) QM_TRY_VOID(check_card_trust(*header, field_path(scope, "header"), kHeaderTrust));
  if (kind == "email_draft") return read_email_draft(scope, std::move(id));
  if (kind == "choice") return read_choice(scope, std::move(id), std::move(header));
  return read_text_field(scope, std::move(id), std::move(header));
}

Status check_choice_options(const std::vector<std::string>& options, std::string_view path) {
  const std::string where(path);
  const size_t n = options.size();
  if (n < 2) {
    return Err(where + " has " + std::to_string(n) +
               " options; a choice takes 2 to 6. Add options, or ask with a text_field instead.");
  }
  if (n > 6) {
    return Err(where + " has " + std::to_string(n) +
               " options; a choice takes 2 to 6. Keep the likeliest ones; the user can still type "
               "another answer.");
  }
  for (size_t i = 0; i < n; ++i) {
    const std::string entry = where + "[" + std::to_string(i) + "]";
    QM_TRY_VOID(check_card_trust(options[i], entry, kHeaderTrust));
    // Looks back at the earlier options, so the message names the first copy: for Yes, No, Yes,
    // entry 2 repeats entry 0. The match is exact, and "yes" does not repeat "Yes".
    for (size_t k = 0; k < i; ++k) {
      if (options[k] == options[i]) {
        return Err(entry + " repeats " + where + "[" + std::to_string(k) + "] (\"" +
                   shorten_for_message(options[i], 40) + "\"); give each option once");
      }
    }
  }
  return {};
}

// A [[ is refused whether or not it is closed, so the subject need not be parsed.
Status check_subject_placeholders(std::string_view subject, std::string_view path) {
  if (subject.find("[[") == std::string_view::npos) return {};
  return Err(std::string(path) +
             " holds [[; placeholders go in the body only. Write the subject without one.");
}

// Returns no component, just whether the two texts pass. The limits of 200 and 20000 match those
// in read_email_draft and have to stay in step, or a text passed here could be refused there. An
// unset subject is not checked.
Status email_draft_component(const std::optional<std::string>& subject, std::string_view body) {
  if (subject) {
    QM_TRY_VOID(check_card_text(*subject, "subject", 200, false));
    QM_TRY_VOID(check_subject_placeholders(*subject, "subject"));
  }
  QM_TRY_VOID(check_card_text(body, "body", 20000, true));
  return check_body(body, "body");
}

// Runs typed components through the same checks as JSON input. The checked copy is dropped and the
// caller's components go into the card, so a change that validate_card made to a value would be
// lost.
Result<Card, std::string> build_card(const std::vector<Component>& components) {
  if (components.empty()) return Err(std::string("a card needs at least one component"));
  for (size_t i = 0; i < components.size(); ++i) {
    const Json value = component_to_json(components[i]);
    auto checked = validate_card(value, "components[" + std::to_string(i) + "]", kAllKinds, false);
    if (!checked.ok()) return Err(std::move(checked).error());
  }
  return assemble_card(components, "components");
}

// Does not check the fields, so the components should have passed validate_card before. An empty
// list is not refused here either; build_card does that itself.
Result<Card, std::string> assemble_card(std::vector<Component> components,
                                        std::string_view list_name) {
  const std::string list(list_name);
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& id = component_id(components[i]);
    // A third component that reuses the first one's id "name" gives: components[2].id "name" is
    // already the id of components[0]. parse_card_answers relies on unique ids, as it stops at the
    // first question that matches.
    for (size_t k = 0; k < i; ++k) {
      if (component_id(components[k]) == id) {
        return Err(list + "[" + std::to_string(i) + "].id \"" + id + "\" is already the id of " +
                   list + "[" + std::to_string(k) + "]; give each one its own id");
      }
    }
  }
  Card card;
  card.catalogue_version = 1;
  // The fallback has to be written before the next line moves the components away.
  card.fallback = card_fallback_text(components);
  card.components = std::move(components);
  // Counts bytes of the JSON text, fallback included, so a label counts once in its component and
  // again in the fallback. The message gives 65536 as fixed text and must change with
  // kMaxCardBytes.
  const size_t size = card_json_text(card).size();
  if (size > kMaxCardBytes) {
    return Err("this card is " + std::to_string(size) +
               " bytes once stored; a card holds at most 65536. Shorten the longest fields.");
  }
  return card;
}

}  // namespace qm::ui
