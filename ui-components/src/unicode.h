// Code-point helpers shared by the card rules. Decoding, white space and
// trimming are base/'s one reading of UTF-8 (a broken byte reads as U+FFFD);
// the rest is what only the card rules need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/unicode.h"

namespace qm::ui::unicode {

using qm::unicode::append;
using qm::unicode::count_chars;
using qm::unicode::decode;
using qm::unicode::encode;
using qm::unicode::is_invisible;
using qm::unicode::is_white_space;

// Unicode Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// The full lower-case mapping of one code point, which can be several.
std::u32string to_lower(char32_t c);

// The text without White_Space at either end.
inline std::string_view trim(std::string_view text) { return qm::unicode::trim_white_space(text); }

// "U+" and the value in upper-case hexadecimal, at least four digits.
std::string code_text(char32_t c);

}  // namespace qm::ui::unicode
