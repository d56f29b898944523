// Code points of UTF-8 text, read by one rule everywhere: bytes that do not
// make a valid, shortest-form sequence of a scalar value read as U+FFFD, one
// for each maximal subpart (the lead byte and the continuation bytes it
// still allows, as ICU, browsers and the Unicode Standard's recommended
// practice count them), so no reader ever runs past a broken sequence or
// swallows a good character after it, and every reader counts, trims and
// tests the same characters. The properties come from ICU. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// The length of the valid sequence at `i`, 0 when the byte there does not
// start one. Precondition: i < text.size().
size_t sequence_length(std::string_view text, size_t i);
// The code point at `i`, advancing `i` past it (past the whole maximal
// subpart for a bad one).
// Precondition: i < text.size().
char32_t next(std::string_view text, size_t& i);
// Whether every byte belongs to a valid sequence (a stored U+FFFD is valid).
bool is_valid(std::string_view text);
// The text with every bad subpart replaced by U+FFFD, so a name that is not
// text can still be shown.
std::string lossy(std::string_view text);
// lossy(text) appended to `out` (whose storage a caller may reuse).
void append_lossy(std::string& out, std::string_view text);
std::u32string decode(std::string_view text);
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view text);
// How many code points `decode` gives.
size_t count_chars(std::string_view text);
// The byte offset of code point number `index`; the text's size when it has
// no more code points.
size_t offset_of_char(std::string_view text, size_t index);
// How many UTF-16 code units the code points of the text take.
size_t utf16_length(std::string_view text);

// The control characters (general category Cc): C0, DEL and C1.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// The White_Space property.
bool is_white_space(char32_t c);
// General category Nd.
bool is_decimal_digit(char32_t c);
// Characters that display as nothing: general category Cf, every
// Default_Ignorable_Code_Point, and every code point unassigned in the
// installed ICU (what a later Unicode may make of it is unknown here).
bool is_invisible(char32_t c);

// The text without White_Space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace qm::unicode
