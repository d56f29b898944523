/*
 * Reads a mail search's JSON arguments into SearchCriteria and converts page tokens to and from
 * the form shown outside. parse_search_query sends text fields through search_text_arg and dates
 * through date_arg, and stops at the first error. Identifiers are masked on the way, and one flag
 * shared by the text fields and the folder records whether that happened. page_token_text and
 * read_page_token are a pair: the second undoes the prefix and grouping that the first adds.
 */
#include "mail/search_args.h"

#include "base/unicode.h"
#include "hooks/redaction.h"
#include "mail/calendar_time.h"
#include "mail/email_helpers.h"
#include "mail/rendering.h"
#include "mail/text.h"

namespace qm::mail {
namespace {

// The pointer leads into args, so it is good only while args lives unchanged. A null answer covers
// both a missing field and arguments that are not an object.
const Json* member(const Json& args, std::string_view field) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(field);
  return it == args.end() ? nullptr : &*it;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (unicode::is_control(unicode::next(text, i))) return true;
  return false;
}

// Search services read these words in capitals as operators.
bool is_operator(std::string_view word) {
  for (std::string_view op : {"OR", "AND", "NOT", "NEAR", "AROUND"})
    if (word == op) return true;
  return false;
}

std::string plain_words(std::string_view text) {
  std::string out;
  for (auto word : query_words(text)) {
    if (is_operator(word))
      for (char& c : word) c = static_cast<char>(c - 'A' + 'a');
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// A missing, non-string or blank value counts as not given, not as an error. Length and control
// characters are judged on the trimmed text before masking. masked is only ever set to true, so
// one flag can be passed through several fields.
Result<std::optional<std::string>, std::string> search_text_arg(const Json& args,
                                                                std::string_view field,
                                                                size_t max_chars, bool word_mode,
                                                                bool& masked) {
  const Json* value = member(args, field);
  if (!value || !value->is_string()) return std::optional<std::string>();
  const std::string_view text = unicode::trim_white_space(value->get_ref<const std::string&>());
  if (text.empty()) return std::optional<std::string>();
  if (unicode::count_chars(text) > max_chars)
    return Err("query exceeds " + std::to_string(max_chars) + " characters");
  if (has_control(text)) return Err(std::string("query must not contain control characters"));
  hooks::Redacted redacted = hooks::redact_identifiers(text);
  if (!redacted.replacements.empty()) masked = true;
  std::string out = word_mode ? plain_words(redacted.text) : std::move(redacted.text);
  // Text that was not blank can still hold no words once split, and then counts as not given.
  if (out.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

Result<std::optional<std::chrono::year_month_day>, std::string> date_arg(const Json& args,
                                                                         std::string_view field) {
  using Day = std::optional<std::chrono::year_month_day>;
  const Json* value = member(args, field);
  if (!value || !value->is_string()) return Day();
  const std::string_view text = unicode::trim_white_space(value->get_ref<const std::string&>());
  if (text.empty()) return Day();
  // Text that is present but not a real date is an error, unlike a blank: dropping it silently
  // would widen the search.
  if (auto day = parse_calendar_day(text)) return Day(*day);
  return Err(std::string(field) + " must be a date, YYYY-MM-DD, not \"" + truncate_chars(text, 40) +
             "\": it is not a four-digit year, a month and a day of that month joined by \"-\"");
}

Result<SearchCriteria, std::string> parse_search_query(const Json& args) {
  SearchCriteria c;
  bool masked = false;
  struct Field {
    const char* name;
    std::optional<std::string>* into;
    size_t max;
  };
  for (const Field& f :
       {Field{"text", &c.text, kMaxSearchTextChars}, Field{"from", &c.from, kMaxSearchFieldChars},
        Field{"to", &c.to, kMaxSearchFieldChars},
        Field{"subject", &c.subject, kMaxSearchFieldChars}}) {
    auto read = search_text_arg(args, f.name, f.max, true, masked);
    if (!read.ok()) return Err(std::move(read).error());
    *f.into = std::move(read).value();
  }
  // Read without word mode, so a mailbox folder's name keeps its own spelling and capitals.
  auto folder = search_text_arg(args, "folder", kMaxSearchFieldChars, false, masked);
  if (!folder.ok()) return Err(std::move(folder).error());
  if (*folder) c.folder = SearchFolder::parse(**folder);
  auto after = date_arg(args, "after");
  if (!after.ok()) return Err(std::move(after).error());
  auto before = date_arg(args, "before");
  if (!before.ok()) return Err(std::move(before).error());
  c.after = *after;
  c.before = *before;
  // after includes its day and before does not, so equal dates would cover nothing and are
  // refused. 5 March with 6 March covers one day.
  if (c.after && c.before && std::chrono::sys_days(*c.after) >= std::chrono::sys_days(*c.before)) {
    return Err("after (" + date_text(*c.after) + ") must be an earlier date than before (" +
               date_text(*c.before) + ")");
  }
  for (auto [name, into] :
       {std::pair{"unread", &c.unread}, std::pair{"has_attachment", &c.has_attachment},
        std::pair{"starred", &c.starred}}) {
    const Json* flag = member(args, name);
    // A value that is not a boolean leaves the flag unset, while false is kept as a condition of
    // its own.
    if (flag && flag->is_boolean()) *into = flag->get<bool>();
  }
  c.identifiers_masked = masked;
  return c;
}

std::string page_token_text(std::string_view provider_token) {
  std::string out = "pt";
  size_t i = 0;
  size_t in_group = 0;
  while (i < provider_token.size()) {
    const size_t start = i;
    unicode::next(provider_token, i);
    // The separator is written when a ninth character arrives, so none trails: "abcdefghij" gives
    // "ptabcdefgh_ij" and eight characters give no "_".
    if (in_group == 8) {
      out += '_';
      in_group = 0;
    }
    out.append(provider_token.substr(start, i - start));
    ++in_group;
  }
  return out;
}

// Turns "ptabcdefgh_ij" back into "abcdefghij". The underscores may stand anywhere, but text
// without the prefix, or with nothing after it, is refused.
std::optional<std::string> read_page_token(std::string_view text) {
  text = unicode::trim_white_space(text);
  if (text.substr(0, 2) != "pt") return std::nullopt;
  std::string rest;
  for (char c : text.substr(2)) {
    if (c == '_') continue;
    // The limit counts the characters kept, not the underscores, and is tested before adding, so a
    // token of exactly the maximum length passes.
    if (!token_char(c) || rest.size() == kMaxPageTokenChars) return std::nullopt;
    rest += c;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

}  // namespace qm::mail
