/*
 * Checks text and reads typed fields out of JSON, turning a problem into a message that names the
 * field. The readers share one path: field_value finds the entry, its type is checked, and strings
 * go through check_card_text before they are copied out. A missing field and a null are the same
 * to them, and ObjectScope supplies the path for messages. Checks stop at the first problem, so
 * their order decides which message appears. Text limits are counted in code points, the id limit
 * in bytes.
 */
#include "ui-components/text_rules.h"

#include "unicode.h"

namespace qm::ui {
namespace {

bool is_direction_control(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_line_char(char32_t c) { return c == 0x09 || c == 0x0A || c == 0x0D; }

// Covers the mathematical alphabets (U+1D400 to U+1D7FF) and small-capital letters, some of them
// listed singly because they sit among ordinary phonetic letters.
bool is_styled_letter(char32_t c) {
  return (c >= 0x1D400 && c <= 0x1D7FF) || (c >= 0x1D00 && c <= 0x1D2B) || c == 0x026A ||
         c == 0x0280 || c == 0x028F || c == 0x029C || c == 0x029F;
}

bool is_hangul_filler(char32_t c) {
  return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0;
}

std::string cat(std::string_view a, std::string_view b) {
  std::string out(a);
  out += b;
  return out;
}

}  // namespace

// An unset limit means no length check. The text is not changed; the readers below copy the
// original once this passes.
Status check_card_text(std::string_view text, std::string_view path, Limit max_chars,
                       bool multiline) {
  // Trimming is only for this test: text made of spaces counts as empty, but spaces around real
  // text still count towards the length below.
  if (unicode::trim(text).empty()) {
    return Err(
        cat(path, " is empty; write some text, or leave the field out where it is optional"));
  }
  const std::u32string chars = unicode::decode(text);
  if (max_chars && chars.size() > *max_chars) {
    return Err(cat(path, " has " + std::to_string(chars.size()) + " characters; it takes at most " +
                             std::to_string(*max_chars) + ". Shorten it."));
  }
  // Runs before the invisible-character pass so that a direction control is reported as such
  // wherever it stands in the text.
  for (char32_t c : chars) {
    if (is_direction_control(c)) {
      return Err(cat(path, " holds a text-direction control character; remove it"));
    }
  }
  for (char32_t c : chars) {
    // Hangul fillers have a sentence of their own (check_styled_letters).
    if (unicode::is_invisible(c) && !is_hangul_filler(c)) {
      return Err(cat(path, " holds the invisible character " + unicode::code_text(c) +
                               " (a zero-width or formatting character); remove it and write the "
                               "text with visible characters only"));
    }
  }
  for (char32_t c : chars) {
    if (!qm::unicode::is_control(c)) continue;
    // Tab, line feed and carriage return are the sole control characters that multiline text may
    // hold; with multiline off, "a", tab, "b" fails.
    if (is_line_char(c)) {
      if (multiline) continue;
      return Err(cat(path, " must be one line; remove the line break or tab"));
    }
    return Err(cat(path, " holds the control character " + unicode::code_text(c) + "; remove it"));
  }
  return {};
}

// Drops the direction controls and invisible characters that check_card_text rejects, but keeps
// Hangul fillers, which check_styled_letters reports.
std::string remove_hidden_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t c = qm::unicode::next(text, i);
    if (is_direction_control(c) || (unicode::is_invisible(c) && !is_hangul_filler(c))) continue;
    // The call to next has moved i past the character, so its original bytes from start to i are
    // copied rather than encoded again.
    out.append(text.substr(start, i - start));
  }
  return out;
}

Status check_styled_letters(std::string_view text, std::string_view path) {
  for (char32_t c : unicode::decode(text)) {
    if (is_styled_letter(c)) {
      return Err(cat(path, " uses the styled letter " + unicode::code_text(c) +
                               "; use plain letters, not styled Unicode (bold, italic, script or "
                               "small-capital look-alikes)."));
    }
    if (is_hangul_filler(c)) {
      return Err(cat(path, " holds the blank Hangul filler " + unicode::code_text(c) +
                               "; remove it and write the text with visible characters only"));
    }
  }
  return {};
}

Status check_card_id(std::string_view id, std::string_view path) {
  // Byte length is enough, because each accepted character is one byte in UTF-8; a letter such as
  // é fails the loop below on its bytes.
  bool valid = !id.empty() && id.size() <= 40;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) valid = false;
  }
  if (valid) return {};
  return Err(cat(path, " \"" + shorten_for_message(id, 50) +
                           "\" is not a valid id; use 1 to 40 letters, digits, _ or - (\"tone\", "
                           "\"client_name\")"));
}

// Cuts by code point, so no UTF-8 sequence is split. The ellipsis comes on top of n: for n = 3,
// "abcd" becomes "abc…", while "abc" is returned whole.
std::string shorten_for_message(std::string_view text, size_t n) {
  const std::u32string chars = unicode::decode(text);
  if (chars.size() <= n) return std::string(text);
  std::string out = unicode::encode(std::u32string_view(chars).substr(0, n));
  out += "\u2026";
  return out;
}

std::string_view json_kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "true or false";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    // The signed, unsigned and floating-point kinds all end up here.
    default:
      return "a number";
  }
}

// Path questions[0] with key id gives questions[0].id; the root scope gives the bare key.
std::string field_path(const ObjectScope& scope, std::string_view key) {
  if (scope.path == "arguments") return std::string(key);
  return scope.path + "." + std::string(key);
}

// The pointer leads into scope.object, so it is valid only while that JSON lives unchanged. It is
// nullptr for a missing key, a JSON null or a scope that is no object.
const Json* field_value(const ObjectScope& scope, std::string_view key) {
  if (!scope.object.is_object()) return nullptr;
  const auto it = scope.object.find(key);
  if (it == scope.object.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::optional<std::string>, std::string> optional_text(const ObjectScope& scope,
                                                              std::string_view key, Limit max_chars,
                                                              bool multiline) {
  const Json* value = field_value(scope, key);
  if (value == nullptr) return std::optional<std::string>();
  const std::string field = field_path(scope, key);
  if (!value->is_string()) {
    return Err(field + " must be text, not " + std::string(json_kind_name(*value)));
  }
  const auto& text = value->get_ref<const std::string&>();
  QM_TRY_VOID(check_card_text(text, field, max_chars, multiline));
  return std::optional<std::string>(text);
}

Result<std::string, std::string> required_text(const ObjectScope& scope, std::string_view key,
                                               Limit max_chars, bool multiline) {
  auto text = optional_text(scope, key, max_chars, multiline);
  if (!text.ok()) return Err(std::move(text).error());
  if (!text->has_value()) return Err(field_path(scope, key) + " is missing; add it");
  return std::move(**text);
}

Result<std::optional<bool>, std::string> optional_flag(const ObjectScope& scope,
                                                       std::string_view key) {
  const Json* value = field_value(scope, key);
  if (value == nullptr) return std::optional<bool>();
  if (!value->is_boolean()) {
    return Err(field_path(scope, key) + " must be true or false, not " +
               std::string(json_kind_name(*value)));
  }
  return std::optional<bool>(value->get<bool>());
}

Result<const Json*, std::string> optional_list(const ObjectScope& scope, std::string_view key) {
  const Json* value = field_value(scope, key);
  // Absence is a success holding nullptr, so callers must test the pointer as well as the Result.
  if (value == nullptr) return static_cast<const Json*>(nullptr);
  if (!value->is_array()) {
    return Err(field_path(scope, key) + " must be a list, not " +
               std::string(json_kind_name(*value)));
  }
  return value;
}

Result<std::vector<std::string>, std::string> text_list(const ObjectScope& scope,
                                                        std::string_view key, Limit max_entries,
                                                        Limit max_chars, bool multiline) {
  const Json* value = field_value(scope, key);
  std::vector<std::string> out;
  // A missing list and an empty one look the same to the caller.
  if (value == nullptr) return out;
  const std::string field = field_path(scope, key);
  if (!value->is_array()) {
    return Err(field + " must be a list of texts, not " + std::string(json_kind_name(*value)));
  }
  if (max_entries && value->size() > *max_entries) {
    return Err(field + " has " + std::to_string(value->size()) + " entries; it takes at most " +
               std::to_string(*max_entries) + ". Drop some.");
  }
  for (size_t i = 0; i < value->size(); ++i) {
    const Json& entry = (*value)[i];
    const std::string entry_path = field + "[" + std::to_string(i) + "]";
    if (!entry.is_string()) {
      return Err(entry_path + " must be text, not " + std::string(json_kind_name(entry)));
    }
    const auto& text = entry.get_ref<const std::string&>();
    QM_TRY_VOID(check_card_text(text, entry_path, max_chars, multiline));
    out.push_back(text);
  }
  return out;
}

Status check_known_fields(const ObjectScope& scope, std::span<const std::string_view> allowed,
                          std::string_view what) {
  // A value that is no object has no field names to check; callers test its type themselves, as
  // questions_from_arguments does beforehand.
  if (!scope.object.is_object()) return {};
  // An unknown key fails even when its value is null, whereas a known key with null passes here
  // and is then treated as absent by field_value.
  for (const auto& [key, value] : scope.object.items()) {
    bool known = false;
    for (std::string_view name : allowed) known = known || name == key;
    if (known) continue;
    std::string names;
    for (size_t i = 0; i < allowed.size(); ++i) {
      if (i > 0) names += ", ";
      names += allowed[i];
    }
    return Err(field_path(scope, key) + " is not a field of " + std::string(what) +
               "; its fields are " + names + ". Drop it.");
  }
  return {};
}

}  // namespace qm::ui
