// Small text helpers the tools share: UTF-8 checks and repair, character
// counts, Unicode white space. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::tools {

bool is_valid_utf8(std::string_view bytes);
// Invalid sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// Number of characters (a bad byte counts as one U+FFFD).
size_t utf8_count(std::string_view text);
// Byte offset of character number `index` (the length when past the end).
size_t utf8_offset_of(std::string_view text, size_t index);
// Decodes one character at `pos` (U+FFFD for a bad byte); advances `pos`.
uint32_t utf8_next(std::string_view text, size_t& pos);
bool is_unicode_space(uint32_t c);
std::string trim_unicode(std::string_view text);
// The pieces between runs of Unicode white space.
std::vector<std::string> split_unicode_words(std::string_view text);
// The same pieces as views into `text`.
std::vector<std::string_view> unicode_word_views(std::string_view text);
// Lines split at "\n", a "\r" before it dropped; a last line without "\n"
// counts and a final "\n" does not start an empty line.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace qm::tools
