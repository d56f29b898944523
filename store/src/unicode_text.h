// Small Unicode helpers over UTF-8 text for the store's text rules (titles,
// labels, search snippets). Ill-formed bytes count as one U+FFFD each.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::store::unicode {

struct Char {
  char32_t code;
  size_t begin;  // byte offsets into the text
  size_t end;
};

std::vector<Char> chars(std::string_view text);
size_t char_count(std::string_view text);
bool is_white_space(char32_t c);
// The full Unicode lower-case mapping of one character (may be several).
void append_lower(char32_t c, std::string& out);
void append_utf8(char32_t c, std::string& out);
// Trims white space at both ends.
std::string_view trim(std::string_view text);
// Splits at runs of white space, drops empty pieces, joins with one space.
std::string collapse_white_space(std::string_view text);

}  // namespace qm::store::unicode
