/*
 * Works on UTF-8 text held in string views: it checks it, decodes and encodes code points,
 * classifies them, lowercases, trims and cuts. One helper decides whether the bytes at a position
 * form a well-formed sequence, and validation, decoding and lowercasing rest on its answer.
 * Classification and lowercasing are binary searches in the included tables, which must therefore
 * stay sorted. Malformed bytes fail validation, but the decoder and the lowercaser step over them
 * one byte at a time, so their loops still end.
 */
#include "file-guard/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace qm::fileguard {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};
struct LowerMapping {
  char32_t from;
  char32_t to;
  char32_t to_second;  // 0 when the mapping is one code point
};

#include "unicode_tables.inc"

// The table must be sorted and its ranges must not overlap. The search finds the first range that
// starts after `c`, so the range before it is the only one that can hold `c`.
template <size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == std::begin(table)) return false;
  --it;
  return c <= it->last;
}

}  // namespace

bool is_alphabetic(char32_t c) { return in_ranges(kAlphabetic, c); }
bool is_white_space(char32_t c) { return in_ranges(kWhiteSpace, c); }
bool is_numeric(char32_t c) { return in_ranges(kNumeric, c); }

namespace {

// Length of the well-formed sequence at `pos`, or 0.
size_t sequence_length(std::string_view s, size_t pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The lead byte is read without a bounds check, so `pos` must be less than `s.size()`.
  unsigned char c = b(pos);
  size_t left = s.size() - pos;
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return (b(i) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only spell ASCII in two bytes.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(pos + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(pos + 1) || !cont(pos + 2)) return 0;
    unsigned char c1 = b(pos + 1);
    // A smaller second byte would be an overlong form of a code point below 0x800.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    // A larger second byte would encode a surrogate, U+D800 to U+DFFF.
    if (c == 0xED && c1 > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(pos + 1) || !cont(pos + 2) || !cont(pos + 3)) return 0;
    unsigned char c1 = b(pos + 1);
    // A smaller second byte would be an overlong form of a code point below 0x10000.
    if (c == 0xF0 && c1 < 0x90) return 0;
    // A larger second byte would pass U+10FFFF, the last code point.
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    // Fast path over ASCII runs (Office parts are nearly all markup):
    // 32 bytes at a time, then eight at a time up to the next other byte.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      // This byte is already known to be ASCII. Stepping over it first guarantees progress even
      // when both word loops stop at once.
      ++pos;
      while (text.size() - pos >= 32) {
        uint64_t w[4];
        std::memcpy(w, text.data() + pos, 32);
        if ((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080u) break;
        pos += 32;
      }
      while (text.size() - pos >= 8) {
        uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        if (word & 0x8080808080808080u) break;
        pos += 8;
      }
      continue;
    }
    size_t n = sequence_length(text, pos);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

// `pos` must be inside the text. It moves past the sequence read, or by one byte when the sequence
// is malformed, in which case U+FFFD is returned.
char32_t next_code_point(std::string_view text, size_t& pos) {
  size_t n = sequence_length(text, pos);
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
  char32_t c;
  switch (n) {
    case 1:
      c = b(pos);
      break;
    case 2:
      // For example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      c = ((b(pos) & 0x1F) << 6) | (b(pos + 1) & 0x3F);
      break;
    case 3:
      c = ((b(pos) & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
      break;
    case 4:
      c = ((b(pos) & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) | ((b(pos + 2) & 0x3F) << 6) |
          (b(pos + 3) & 0x3F);
      break;
    default:
      pos += 1;
      return U'\uFFFD';
  }
  pos += n;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_lower_full(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32)
                                               : static_cast<char>(byte));
      ++pos;
      continue;
    }
    size_t n = sequence_length(text, pos);
    // A malformed byte is copied as it stands; decoding it would have put U+FFFD in its place.
    if (n == 0) {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    char32_t c = next_code_point(text, pos);
    // Finds the first mapping whose `from` is not below `c`, so `kLower` must be sorted by `from`.
    // A code point without an exact match is written back unchanged.
    auto it = std::lower_bound(std::begin(kLower), std::end(kLower), c,
                               [](const LowerMapping& m, char32_t v) { return m.from < v; });
    if (it != std::end(kLower) && it->from == c) {
      append_utf8(out, it->to);
      if (it->to_second) append_utf8(out, it->to_second);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t p = start;
    if (!is_white_space(next_code_point(text, p))) break;
    start = p;
  }
  // From here offsets count from the first character kept. If the text was all white space it is
  // now empty, and so is the result.
  text.remove_prefix(start);
  // Walk forward remembering the end of the last non-space character.
  size_t end = 0, p = 0;
  while (p < text.size()) {
    if (!is_white_space(next_code_point(text, p))) end = p;
  }
  return text.substr(0, end);
}

// For example, the two bytes C3 A9 with a limit of 1 give 0, since a cut at 1 would split the
// character. `text[end]` stays in bounds because the text is longer than the limit here.
size_t utf8_prefix_within(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text.size();
  size_t end = limit;
  // Back off continuation bytes so the cut lands on a character boundary.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

}  // namespace qm::fileguard
