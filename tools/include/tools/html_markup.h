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

}  // namespace qm::tools
