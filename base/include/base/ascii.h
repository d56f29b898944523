// ASCII-only character helpers for protocol text (header names, hex digits,
// exception type words), where the locale and Unicode case rules must not
// apply. Pure functions, safe from any thread.
#pragma once

#include <string_view>

namespace qm {

// 'A'-'Z' lowered; every other byte unchanged.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the two texts are equal once ASCII letters are lowered; bytes
// outside ASCII must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// The value 0-15 of a hex digit of either case, or -1 for any other byte.
int hex_digit_value(char c);

// Whether every byte is visible ASCII (0x20-0x7E), or a tab where `tab`
// allows it: what a protocol header value may hold before it is read.
bool visible_ascii(std::string_view text, bool tab = true);

// The text without ASCII white space (space, tab, CR, LF, FF, VT) at
// either end.
std::string_view trim_ascii_space(std::string_view text);

}  // namespace qm
