/*
 * Converts components, cards and answers to JSON and back. The writing side has one template per
 * shape, used with Json for values and with Ordered for compact text. The reading side goes from
 * text through parse_unique to a Json value, and from there through Fields, which checks field
 * types and words the errors. Readers check shape and fill in defaults; they pass over fields they
 * do not know and do not apply the length, trust or unique id rules, so a card that reads back
 * well has not been validated.
 */
#include "ui-components/card_json.h"

#include <set>
#include <vector>

#include "base/json_limits.h"

namespace qm::ui {
namespace {

using Ordered = nlohmann::ordered_json;

// J decides the key order: Ordered keeps the order of these assignments, so moving a line changes
// the text that component_json_text gives. An unset optional field is left out rather than written
// as null; the reader takes both as unset.
template <class J>
J component_form(const Component& component) {
  J out = J::object();
  if (const auto* field = std::get_if<TextField>(&component)) {
    out["kind"] = "text_field";
    out["id"] = field->id;
    if (field->header) out["header"] = *field->header;
    out["label"] = field->label;
    if (field->placeholder) out["placeholder"] = *field->placeholder;
    out["multiline"] = field->multiline;
    out["required"] = field->required;
    if (field->value) out["value"] = *field->value;
  } else if (const auto* choice = std::get_if<Choice>(&component)) {
    out["kind"] = "choice";
    out["id"] = choice->id;
    if (choice->header) out["header"] = *choice->header;
    out["label"] = choice->label;
    out["options"] = choice->options;
    out["allow_other"] = choice->allow_other;
  } else {
    const auto& draft = std::get<EmailDraft>(component);
    out["kind"] = "email_draft";
    out["id"] = draft.id;
    out["to"] = draft.to;
    out["cc"] = draft.cc;
    out["subject"] = draft.subject;
    out["body"] = draft.body;
    out["attachments"] = draft.attachments;
  }
  return out;
}

template <class J>
J card_form(const Card& card) {
  J components = J::array();
  for (const Component& component : card.components) {
    components.push_back(component_form<J>(component));
  }
  J out = J::object();
  out["catalogue_version"] = card.catalogue_version;
  out["components"] = std::move(components);
  out["fallback"] = card.fallback;
  return out;
}

template <class J>
J answer_form(const Answer& answer) {
  J out = J::object();
  out["id"] = answer.id;
  out["value"] = answer.value ? J(*answer.value) : J(nullptr);
  out["skipped"] = answer.skipped;
  return out;
}

template <class J>
J answers_form(const CardAnswers& answers) {
  J list = J::array();
  for (const Answer& answer : answers.answers) list.push_back(answer_form<J>(answer));
  J out = J::object();
  out["answers"] = std::move(list);
  out["skipped_all"] = answers.skipped_all;
  return out;
}

// An indent of -1 puts everything on one line without spaces, and non-ASCII characters stay as
// they are. With replace, bytes that are not valid UTF-8 come out as U+FFFD, where the default
// handler would throw.
std::string compact(const Ordered& value) {
  return value.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

// Reads the fields of one object for a typed reader; `what` names it.
class Fields {
 public:
  // Keeps a reference to the object, so a Fields must not outlive the Json it reads. Callers check
  // is_object first, so that a wrong shape gets its own message instead of one about a missing
  // field.
  Fields(const Json& object, std::string what) : object_(object), what_(std::move(what)) {}

  const Json* find(std::string_view key) const {
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }

  Result<std::string, std::string> text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return Err(missing(key));
    if (!v->is_string()) return Err(wrong(key, "text"));
    return v->get<std::string>();
  }

  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return Err(wrong(key, "text or null"));
    return std::optional<std::string>(v->get<std::string>());
  }

  // The fallback covers a missing key only; null is an error.
  Result<bool, std::string> flag(std::string_view key, bool fallback) const {
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    if (!v->is_boolean()) return Err(wrong(key, "true or false"));
    return v->get<bool>();
  }

  // One entry that is not text refuses the whole list. A missing list reads as an empty one unless
  // it is required.
  Result<std::vector<std::string>, std::string> texts(std::string_view key, bool required) const {
    const Json* v = find(key);
    if (v == nullptr) {
      if (required) return Err(missing(key));
      return std::vector<std::string>();
    }
    if (!v->is_array()) return Err(wrong(key, "a list of texts"));
    std::vector<std::string> out;
    for (const Json& entry : *v) {
      if (!entry.is_string()) return Err(wrong(key, "a list of texts"));
      out.push_back(entry.get<std::string>());
    }
    return out;
  }

  std::string missing(std::string_view key) const {
    return what_ + " is unreadable: it has no " + std::string(key);
  }
  std::string wrong(std::string_view key, std::string_view kind) const {
    return what_ + " is unreadable: its " + std::string(key) + " must be " + std::string(kind);
  }

 private:
  const Json& object_;
  std::string what_;
};

#define QM_READ(var, expr)                                         \
  auto var##_read = (expr);                                        \
  if (!var##_read.ok()) return Err(std::move(var##_read).error()); \
  auto var = std::move(var##_read).value()

// `what` opens the error messages, as in "components[2] is unreadable: it has no label". Each
// branch reads its fields before it fills the component, so the first bad field ends the read.
Result<Component, std::string> read_component(const Json& value, const std::string& what) {
  if (!value.is_object()) return Err(what + " is unreadable: it is not an object");
  const Fields f(value, what);
  QM_READ(kind, f.text("kind"));
  if (kind == "text_field") {
    TextField field;
    QM_READ(id, f.text("id"));
    QM_READ(header, f.optional_text("header"));
    QM_READ(label, f.text("label"));
    QM_READ(placeholder, f.optional_text("placeholder"));
    QM_READ(multiline, f.flag("multiline", false));
    // A missing required means true, and so does a missing allow_other. read_text_field and
    // read_choice in card_validation.cc use the same defaults; a difference would give one JSON
    // text two meanings.
    QM_READ(required, f.flag("required", true));
    QM_READ(text, f.optional_text("value"));
    field.id = std::move(id);
    field.header = std::move(header);
    field.label = std::move(label);
    field.placeholder = std::move(placeholder);
    field.multiline = multiline;
    field.required = required;
    field.value = std::move(text);
    return Component(std::move(field));
  }
  if (kind == "choice") {
    Choice choice;
    QM_READ(id, f.text("id"));
    QM_READ(header, f.optional_text("header"));
    QM_READ(label, f.text("label"));
    QM_READ(options, f.texts("options", true));
    QM_READ(allow_other, f.flag("allow_other", true));
    choice.id = std::move(id);
    choice.header = std::move(header);
    choice.label = std::move(label);
    choice.options = std::move(options);
    choice.allow_other = allow_other;
    return Component(std::move(choice));
  }
  if (kind == "email_draft") {
    EmailDraft draft;
    QM_READ(id, f.text("id"));
    QM_READ(to, f.texts("to", true));
    QM_READ(cc, f.texts("cc", false));
    QM_READ(subject, f.text("subject"));
    QM_READ(body, f.text("body"));
    QM_READ(attachments, f.texts("attachments", false));
    draft.attachments = std::move(attachments);
    draft.id = std::move(id);
    draft.to = std::move(to);
    draft.cc = std::move(cc);
    draft.subject = std::move(subject);
    draft.body = std::move(body);
    return Component(std::move(draft));
  }
  return Err(what + " is unreadable: its kind \"" + kind +
             "\" is not one of text_field, choice, email_draft");
}

// Finds an object that names one key twice, which a parsed Json value can no
// longer show.
class DuplicateKeyFinder : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    // insert gives false in second when the innermost object already has the key, and returning
    // false from a handler stops the parse. {"id": 1, "a": {"id": 2}} passes because the inner
    // object has its own set; {"id": 1, "id": 2} stops at the second id.
    if (!keys_.back().insert(key).second) {
      duplicate_ = key;
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  // One set per object still open, innermost last. start_object and end_object must push and pop
  // in pairs, or a key would be compared with those of another object.
  std::vector<std::set<std::string>> keys_;
  std::optional<std::string> duplicate_;
};

Result<Json, std::string> parse_unique(std::string_view text, std::string_view what) {
  // Depth is checked first, so text nested too deep never reaches the parser.
  if (json_nesting_beyond(text)) {
    return Err(std::string(what) + " is unreadable: it is nested deeper than " +
               std::to_string(kJsonMaxDepth) + " levels");
  }
  DuplicateKeyFinder finder;
  const bool ok = Json::sax_parse(text, &finder);
  // sax_parse returns false for a repeated key as well as for bad syntax, so the duplicate is
  // looked at first; otherwise it would be reported as invalid JSON.
  if (finder.duplicate()) {
    return Err(std::string(what) + " is unreadable: it gives " + *finder.duplicate() + " twice");
  }
  if (!ok) return Err(std::string(what) + " is unreadable: it is not valid JSON");
  // The text has already parsed once, so this second pass just builds the value.
  return Json::parse(text, nullptr, false);
}

}  // namespace

Json component_to_json(const Component& component) { return component_form<Json>(component); }
Json card_to_json(const Card& card) { return card_form<Json>(card); }
Json answer_to_json(const Answer& answer) { return answer_form<Json>(answer); }
Json answers_to_json(const CardAnswers& answers) { return answers_form<Json>(answers); }

std::string component_json_text(const Component& component) {
  return compact(component_form<Ordered>(component));
}
// assemble_card measures this text against the size limit, so a new field or a longer key leaves
// less room for content.
std::string card_json_text(const Card& card) { return compact(card_form<Ordered>(card)); }
std::string answers_json_text(const CardAnswers& answers) {
  return compact(answers_form<Ordered>(answers));
}

Result<Component, std::string> component_from_json(const Json& value) {
  return read_component(value, "the component");
}

Result<Card, std::string> card_from_json(const Json& value) {
  if (!value.is_object()) return Err(std::string("the card is unreadable: it is not an object"));
  const Fields f(value, "the card");
  const Json* version = f.find("catalogue_version");
  if (version == nullptr) return Err(f.missing("catalogue_version"));
  // A whole number set in code from a signed int is stored as signed, so it is let in when it is
  // not negative; 1.0 and -1 are refused. Text has to be stopped here, because get<uint64_t> below
  // would throw on it.
  if (!version->is_number_unsigned() && !(version->is_number_integer() && *version >= 0)) {
    return Err(f.wrong("catalogue_version", "a whole number"));
  }
  // Checked while still 64 bits wide: 4294967295 passes and 4294967296 is refused, where the cast
  // below would cut it to 0.
  if (version->get<uint64_t>() > UINT32_MAX) {
    return Err(f.wrong("catalogue_version", "a whole number"));
  }
  const Json* components = f.find("components");
  if (components == nullptr) return Err(f.missing("components"));
  if (!components->is_array()) return Err(f.wrong("components", "a list"));
  QM_READ(fallback, f.text("fallback"));
  Card card;
  card.catalogue_version = static_cast<uint32_t>(version->get<uint64_t>());
  for (size_t i = 0; i < components->size(); ++i) {
    QM_READ(component, read_component((*components)[i], "components[" + std::to_string(i) + "]"));
    card.components.push_back(std::move(component));
  }
  // The fallback is taken as stored, not built again from the components.
  card.fallback = std::move(fallback);
  return card;
}

// Checks types, not sense: a skipped answer that has a value, or an id that no card knows, is read
// without complaint, while parse_card_answers refuses both.
Result<Answer, std::string> answer_from_json(const Json& value) {
  if (!value.is_object()) return Err(std::string("the answer is unreadable: it is not an object"));
  const Fields f(value, "the answer");
  QM_READ(id, f.text("id"));
  QM_READ(text, f.optional_text("value"));
  QM_READ(skipped, f.flag("skipped", false));
  return Answer{std::move(id), std::move(text), skipped};
}

Result<CardAnswers, std::string> answers_from_json(const Json& value) {
  if (!value.is_object()) return Err(std::string("the answers are unreadable: not an object"));
  const Fields f(value, "the answers");
  const Json* list = f.find("answers");
  if (list == nullptr) return Err(f.missing("answers"));
  if (!list->is_array()) return Err(f.wrong("answers", "a list"));
  QM_READ(skipped_all, f.flag("skipped_all", false));
  CardAnswers out;
  for (const Json& entry : *list) {
    QM_READ(answer, answer_from_json(entry));
    out.answers.push_back(std::move(answer));
  }
  out.skipped_all = skipped_all;
  return out;
}

Result<Card, std::string> card_from_json_text(std::string_view text) {
  QM_READ(value, parse_unique(text, "the card"));
  return card_from_json(value);
}

Result<Component, std::string> component_from_json_text(std::string_view text) {
  QM_READ(value, parse_unique(text, "the component"));
  return component_from_json(value);
}

Result<CardAnswers, std::string> answers_from_json_text(std::string_view text) {
  QM_READ(value, parse_unique(text, "the answers"));
  return answers_from_json(value);
}

}  // namespace qm::ui
