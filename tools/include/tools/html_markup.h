// Markup text utilities shared by the page check, the stylesheet check and
// the dashboards' template check: the cleaning an address gets before it is
// judged, the small character-reference decoder, the test for in-page
// anchors and embedded images, and a reader of one start tag's attributes
// straight from raw text. Pure functions over UTF-8 text: no state, no
// failures, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::tools {

// The text without U+0000-U+0020 and U+007F; every other character (C1
// controls and non-ASCII spaces included) stays where it stands.
std::string strip_whitespace_and_controls(std::string_view text);

// One left-to-right pass that replaces decimal and hexadecimal references
// (ended by ";", at most 10 bytes of name, a Unicode scalar value) and the
// nine names lt, gt, amp, sol, tab, quot, apos, colon and newline (any
// ASCII case). Anything else stays as written; output is never re-read.
std::string decode_char_refs(std::string_view text);

// True for an address that, once cleaned and ASCII-lowered, is empty,
// begins "#", or begins "data:image/".
bool is_anchor_or_data_image(std::string_view address);

// One attribute exactly as written in the raw text.
struct RawAttribute {
  std::string_view name;
  std::string_view value;
};
struct RawTag {
  std::vector<RawAttribute> attributes;  // in order, duplicates kept
  size_t end = 0;                        // byte after ">", or the text's length
};

// Reads the attributes of the start tag whose name ends just before
// `start`, up to its ">". The views point into `text`.
RawTag scan_tag_attributes(std::string_view text, size_t start);

// The same reading without collecting: `visit(const RawAttribute&)` is
// called for each attribute in order; answers the end position.
template <class Visit>
size_t visit_tag_attributes(std::string_view text, size_t start, Visit&& visit) {
  auto is_space = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  };
  size_t i = start;
  const size_t n = text.size();
  auto skip_space = [&] {
    while (i < n && is_space(text[i])) ++i;
  };
  while (i < n) {
    while (i < n && (is_space(text[i]) || text[i] == '/')) ++i;
    if (i >= n) break;
    if (text[i] == '>') return i + 1;
    const size_t name_start = i;
    while (i < n && !is_space(text[i]) && text[i] != '/' && text[i] != '=' && text[i] != '>') ++i;
    RawAttribute attribute{text.substr(name_start, i - name_start), {}};
    skip_space();
    if (i < n && text[i] == '=') {
      ++i;
      skip_space();
      if (i < n && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        const size_t close = text.find(quote, i);
        const size_t value_end = close == std::string_view::npos ? n : close;
        attribute.value = text.substr(i, value_end - i);
        i = close == std::string_view::npos ? n : close + 1;
      } else {
        const size_t value_start = i;
        while (i < n && !is_space(text[i]) && text[i] != '>') ++i;
        attribute.value = text.substr(value_start, i - value_start);
      }
    }
    visit(static_cast<const RawAttribute&>(attribute));
  }
  return n;
}

}  // namespace qm::tools
