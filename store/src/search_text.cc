/*
 * Turns events into labelled searchable text, turns a typed query into FTS match expressions or
 * LIKE text, and cuts a snippet out of a text that matched. The match builders quote each term
 * through one helper, so what the user typed is taken as text and not as match syntax. Lengths and
 * match positions are counted in the characters that unicode::chars finds, and its byte offsets
 * are used for cutting, so a multi-byte character is not split.
 */
#include "store/search_text.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "unicode_text.h"

namespace qm::store {
namespace {

namespace ev = core::events;

// Doubles each inner quote, so a"b becomes "a""b". Inside the quotes, words such as OR and signs
// such as * lose their meaning as operators.
void append_fts_string(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

// The first string is a label for the kind of hit, the second the text to search. Event kinds not
// tested here give nullopt.
std::optional<std::pair<std::string, std::string>> searchable_text(const core::Event& event) {
  using Hit = std::pair<std::string, std::string>;
  if (const auto* e = std::get_if<ev::UserMessage>(&event)) {
    std::string text = e->text;
    for (const auto& a : e->attachments) text += " " + a.path;
    return Hit{"message", std::move(text)};
  }
  if (const auto* e = std::get_if<ev::SkillInvoked>(&event)) {
    return Hit{"skill", "/" + e->name + " " + e->args};
  }
  if (const auto* e = std::get_if<ev::AssistantText>(&event)) return Hit{"reply", e->text};
  if (const auto* e = std::get_if<ev::ToolResult>(&event)) {
    return Hit{"tool output", to_json_text(e->content)};
  }
  if (const auto* e = core::event_if<ev::ApprovalRequested>(event)) {
    return Hit{"approval", e->summary + " " + e->justification};
  }
  if (const auto* e = std::get_if<ev::FileWritten>(&event)) return Hit{"file created", e->path};
  if (const auto* e = std::get_if<ev::FileRenamed>(&event)) {
    return Hit{"file renamed", e->from + " " + e->to};
  }
  if (const auto* e = std::get_if<ev::FileTrashed>(&event)) return Hit{"file trashed", e->path};
  return std::nullopt;
}

// Each run of three characters becomes a quoted string, and the spaces between them mean AND: abcd
// gives "abc" "bcd". A match therefore shows that the text holds all the runs, not that it holds
// them side by side.
std::string trigram_match_expression(std::string_view query) {
  const auto cs = unicode::chars(query);
  // Fewer than three characters make no trigram, so the caller gets an empty string and not an
  // expression it can run.
  if (cs.size() < 3) return {};
  std::vector<std::string> runs;
  for (size_t i = 0; i + 3 <= cs.size(); ++i) {
    runs.emplace_back(query.substr(cs[i].begin, cs[i + 2].end - cs[i].begin));
  }
  // std::unique drops only neighbours that are equal, hence the sort. The query aaaa yields aaa
  // twice and keeps one; the order is free to change because AND does not depend on it.
  std::sort(runs.begin(), runs.end());
  runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
  std::string out;
  for (const auto& run : runs) {
    if (!out.empty()) out += ' ';
    append_fts_string(out, run);
  }
  return out;
}

std::string any_term_match_expression(const std::vector<std::string>& terms) {
  std::string out;
  for (const auto& term : terms) {
    if (!out.empty()) out += " OR ";
    append_fts_string(out, term);
  }
  return out;
}

// The split is on single spaces, so it relies on the collapsing first: two spaces in a row would
// add an empty quoted term.
std::string word_match_expression(std::string_view query) {
  std::string out;
  const std::string words = unicode::collapse_white_space(query);
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    if (!out.empty()) out += ' ';
    append_fts_string(out, std::string_view(words).substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The backslash works only if the LIKE names it in an ESCAPE clause, as SQLite has no escape
// character by default. 50%_a becomes 50\%\_a.
std::string escape_like(std::string_view query) {
  std::string out;
  for (char c : query) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

// Compares lowercased forms and offers each occurrence to `accept` as a character range, end
// excluded, until one is taken. Gives nullopt if none is, or if the query is empty.
std::optional<SearchSnippet> search_snippet_where(
    std::string_view text, std::string_view query,
    const std::function<bool(size_t, size_t)>& accept) {
  const auto cs = unicode::chars(text);
  std::string lowered;
  std::vector<size_t> source;  // for each byte of `lowered`, the index of its character
  lowered.reserve(text.size());
  source.reserve(text.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    unicode::append_lower(cs[i].code, lowered);
    // Gives the bytes just appended the index i, so a match maps back even where the lowercase
    // form has another length in bytes than the original.
    source.resize(lowered.size(), i);
  }
  std::string needle;
  for (const auto& c : unicode::chars(query)) unicode::append_lower(c.code, needle);
  if (needle.empty()) return std::nullopt;
  size_t first = 0, last = 0;
  // Moves on by one byte and not by the needle's length, so overlapping occurrences are offered
  // too: aa in aaa at 0 and at 1.
  for (size_t at = lowered.find(needle);; at = lowered.find(needle, at + 1)) {
    if (at == std::string::npos) return std::nullopt;
    first = source[at];
    last = source[at + needle.size() - 1] + 1;  // one past the match
    if (accept(first, last)) break;
  }

  // Up to 48 characters before the match and 73 after it. A match at 50 to 53 gives from = 2 and
  // to = 126, or the text's end if sooner; the test keeps the unsigned subtraction from wrapping.
  // The needle isn't empty, so the match covers a character and cs[to - 1] exists.
  const size_t from = first >= 48 ? first - 48 : 0;
  const size_t to = std::min(cs.size(), last + 73);
  std::string_view window = text.substr(cs[from].begin, cs[to - 1].end - cs[from].begin);
  while (!window.empty() && (window.front() == '\n' || window.front() == '\r'))
    window.remove_prefix(1);
  while (!window.empty() && (window.back() == '\n' || window.back() == '\r'))
    window.remove_suffix(1);
  std::string built;
  if (from > 0) built += "…";
  built += window;
  if (to < cs.size()) built += "…";
  // The positions count characters of the whole text, not of the snippet beside them.
  return SearchSnippet{first, last, unicode::collapse_white_space(built)};
}

std::optional<std::string> search_snippet(std::string_view text, std::string_view query) {
  auto found = search_snippet_where(text, query, [](size_t, size_t) { return true; });
  if (!found) return std::nullopt;
  return std::move(found->text);
}

// The length is counted after collapsing: 60 characters stay whole, 61 become the first 60 and an
// ellipsis.
std::string display_title(std::string_view text) {
  std::string title = unicode::collapse_white_space(text);
  const auto cs = unicode::chars(title);
  if (cs.size() > 60) title = title.substr(0, cs[59].end) + "…";
  return title.empty() ? "New chat" : title;
}

std::string trim_white_space(std::string_view text) { return std::string(unicode::trim(text)); }

size_t character_count(std::string_view text) { return unicode::char_count(text); }

}  // namespace qm::store
