// The few Unicode facts the checks need, from tables generated out of ICU at
// build time so that the native library and the guest module agree byte for
// byte. Pure functions over code points and UTF-8 text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::fileguard {

bool is_alphabetic(char32_t c);
bool is_white_space(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the code point at `pos` and moves `pos` past it. An ill-formed
// sequence gives U+FFFD and moves past one byte. Precondition: pos < size.
char32_t next_code_point(std::string_view text, size_t& pos);

void append_utf8(std::string& out, char32_t c);

// Full Unicode lower-casing without language rules (U+0130 becomes two
// code points). Ill-formed bytes are kept as they are.
std::string to_lower_full(std::string_view text);

// `text` without the white space (by the Unicode property) at either end.
std::string_view trim_white_space(std::string_view text);

// The length of the longest prefix of `text`, at most `limit` bytes, that
// ends on a whole UTF-8 character.
size_t utf8_prefix_within(std::string_view text, size_t limit);

}  // namespace qm::fileguard
