// Code-point helpers shared by the card rules. Texts are UTF-8; a byte that
// does not start a valid sequence reads as U+FFFD so that no rule ever reads
// past a broken sequence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::ui::unicode {

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view text);
void append(std::string& out, char32_t c);
size_t count_chars(std::string_view text);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Unicode Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// The full lower-case mapping of one code point, which can be several.
std::u32string to_lower(char32_t c);

// The text without White_Space at either end.
std::string_view trim(std::string_view text);

// "U+" and the value in upper-case hexadecimal, at least four digits.
std::string code_text(char32_t c);

}  // namespace qm::ui::unicode
