#include "tools/text.h"

#include "base/unicode.h"

namespace qm::tools {

// Every reading of UTF-8 here is base/'s, so the tools count, trim and
// repair text exactly as the cards, the store and the engine do.

bool is_valid_utf8(std::string_view s) { return unicode::is_valid(s); }

std::string utf8_lossy(std::string_view s) { return unicode::lossy(s); }

size_t utf8_count(std::string_view s) { return unicode::count_chars(s); }

size_t utf8_offset_of(std::string_view s, size_t index) {
  return unicode::offset_of_char(s, index);
}

uint32_t utf8_next(std::string_view s, size_t& pos) { return unicode::next(s, pos); }

bool is_unicode_space(uint32_t c) { return unicode::is_white_space(c); }

std::string trim_unicode(std::string_view s) { return std::string(unicode::trim_white_space(s)); }

namespace {

// ASCII answered here: the property lookup costs more than the rest of a
// word split, and ASCII's white space is exactly tab to carriage return
// and the space.
bool word_gap(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return unicode::is_white_space(c);
}

}  // namespace

std::vector<std::string_view> unicode_word_views(std::string_view s) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  for (size_t pos = 0; pos < s.size();) {
    const size_t at = pos;
    const auto byte = static_cast<unsigned char>(s[pos]);
    const char32_t c = byte < 0x80 ? (++pos, byte) : unicode::next(s, pos);
    if (word_gap(c)) {
      if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::vector<std::string> split_unicode_words(std::string_view s) {
  const auto views = unicode_word_views(s);
  return {views.begin(), views.end()};
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      break;
    }
    size_t end = nl;
    if (end > start && s[end - 1] == '\r') --end;
    lines.emplace_back(s.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace qm::tools
