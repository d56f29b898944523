// The rules every text on a card obeys, and the field readers through which
// every field of a card's JSON is read. Each failure is one plain sentence
// that names the field by its path (questions[1].options[2]) and says how to
// fix it; the first failure ends the reading. Pure functions without state,
// safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::ui {

// A limit on a count; nullopt means unlimited.
using Limit = std::optional<size_t>;

// Empty, too long, direction controls, invisible characters and control
// characters, in that order. `multiline` allows tab, line feed and carriage
// return. A text that passes is used unchanged.
Status check_card_text(std::string_view text, std::string_view path, Limit max_chars,
                       bool multiline);

// The text without the characters `check_card_text` refuses as direction
// controls or invisible characters: for text the model did not write and
// cannot change (a thread's subject), which the card shows, and the
// message carries, exactly as cleaned here.
std::string remove_hidden_characters(std::string_view text);

// The first styled letter (mathematical alphanumerics, small capitals) or
// blank Hangul filler.
Status check_styled_letters(std::string_view text, std::string_view path);

// 1 to 40 ASCII letters, digits, "_" or "-".
Status check_card_id(std::string_view id, std::string_view path);

// The first `n` characters, followed by "…" when the text had more.
std::string shorten_for_message(std::string_view text, size_t n);

// "null", "true or false", "a number", "text", "a list" or "an object".
std::string_view json_kind_name(const Json& value);

// One JSON object being read, with the path that names it in messages. Keys
// are visited in ascending byte order. The object must outlive the scope.
struct ObjectScope {
  const Json& object;
  std::string path;
};

// "{path}.{key}", or the bare key when the path is "arguments".
std::string field_path(const ObjectScope& scope, std::string_view key);
// The value under the key; nullptr when absent or null.
const Json* field_value(const ObjectScope& scope, std::string_view key);

Result<std::string, std::string> required_text(const ObjectScope& scope, std::string_view key,
                                               Limit max_chars, bool multiline);
Result<std::optional<std::string>, std::string> optional_text(const ObjectScope& scope,
                                                              std::string_view key, Limit max_chars,
                                                              bool multiline);
Result<std::optional<bool>, std::string> optional_flag(const ObjectScope& scope,
                                                       std::string_view key);
// The array itself (a pointer into the scope's object), or nullptr when absent.
Result<const Json*, std::string> optional_list(const ObjectScope& scope, std::string_view key);
// An empty list when absent.
Result<std::vector<std::string>, std::string> text_list(const ObjectScope& scope,
                                                        std::string_view key, Limit max_entries,
                                                        Limit max_chars, bool multiline);
// Refuses the first key (in byte order) not in `allowed`; `what` names the
// kind of object ("an answer", "ask_user", "choice").
Status check_known_fields(const ObjectScope& scope, std::span<const std::string_view> allowed,
                          std::string_view what);

}  // namespace qm::ui
