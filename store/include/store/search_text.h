// The text rules of the chat search and the chat list: which events can be
// found and under which label, the trigram match expression of the event
// index, the snippet shown around a hit, and a chat's display title. Pure
// functions, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event.h"

namespace qm::store {

// The label and searchable text of an event ("message", "reply", "tool
// output", ...); none for kinds that are never a hit.
std::optional<std::pair<std::string, std::string>> searchable_text(const core::Event& event);

// Every distinct run of three characters of `query`, sorted, each as an FTS5
// string (quoted, quotes doubled), joined by spaces: every run must occur.
// Empty for fewer than three characters.
std::string trigram_match_expression(std::string_view query);

// Any of `terms` (each an FTS5 string, quoted, quotes doubled), joined by
// " OR "; empty for no terms.
std::string any_term_match_expression(const std::vector<std::string>& terms);

// The words of `query` (split at white space), each as an FTS5 string,
// joined by spaces; empty when there are no words.
std::string word_match_expression(std::string_view query);

// `query` with backslash, "%" and "_" escaped by a backslash for a LIKE
// pattern with ESCAPE '\'.
std::string escape_like(std::string_view query);

// The text around the first occurrence of `query` in `text`, ignoring case
// (full Unicode lower-case mapping, character by character): 48 characters
// before it and 73 after it, line breaks trimmed from the window's ends, "…"
// where the window cuts the text, white space collapsed. None when the query
// does not occur.
std::optional<std::string> search_snippet(std::string_view text, std::string_view query);

// The snippet around the first occurrence that `accept(first, last)` takes,
// `first` and `last` counting the characters of `text` the occurrence
// covers (`last` one past its end), with that range.
struct SearchSnippet {
  size_t first = 0;
  size_t last = 0;
  std::string text;
};
std::optional<SearchSnippet> search_snippet_where(
    std::string_view text, std::string_view query,
    const std::function<bool(size_t, size_t)>& accept);

// A chat's title for lists: white space collapsed, cut to 60 characters and
// "…", "New chat" when nothing is left.
std::string display_title(std::string_view text);

// White space trimmed from both ends (Unicode white space).
std::string trim_white_space(std::string_view text);
// Number of characters (Unicode scalar values).
size_t character_count(std::string_view text);

}  // namespace qm::store
