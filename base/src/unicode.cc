#include "base/unicode.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <cstring>

namespace qm::unicode {

namespace {

// How many bytes from `i` (the lead byte included) fit the sequence the lead
// byte at `i` starts, stopping at the first that does not; `len` is that
// sequence's length, 0 when the byte starts none. The second byte's range
// rules out overlong forms, surrogates and values past U+10FFFF before
// anything is decoded.
size_t fitting_bytes(std::string_view s, size_t i, size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 0;
    return 0;
  }
  size_t j = i + 1;
  while (j < s.size() && j < i + len) {
    const auto b = static_cast<unsigned char>(s[j]);
    if (b < lo || b > hi) break;
    lo = 0x80;
    hi = 0xBF;
    ++j;
  }
  return j - i;
}

// The bytes at `i` that read as one U+FFFD, when sequence_length is 0 there:
// a lead byte with the continuation bytes it still allows (a sequence cut
// short), else the byte alone.
size_t bad_length(std::string_view s, size_t i) {
  size_t len = 0;
  const size_t fit = fitting_bytes(s, i, len);
  return len == 0 ? 1 : fit;
}

// Length of the run of ASCII bytes at `i`, thirty-two and then eight at a
// time where it can (the four words of a block are tested as one: most text
// runs long without a byte above 0x7F).
size_t ascii_run(std::string_view s, size_t i) {
  size_t j = i;
  while (j + 32 <= s.size()) {
    uint64_t words[4];
    std::memcpy(words, s.data() + j, 32);
    if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ull) break;
    j += 32;
  }
  while (j + 8 <= s.size()) {
    uint64_t word;
    std::memcpy(&word, s.data() + j, 8);
    if (word & 0x8080808080808080ull) break;
    j += 8;
  }
  while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) ++j;
  return j - i;
}

}  // namespace

size_t sequence_length(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
  size_t len = 0;
  const size_t fit = fitting_bytes(s, i, len);
  return len != 0 && fit == len ? len : 0;
}

char32_t next(std::string_view s, size_t& i) {
  const size_t len = sequence_length(s, i);
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 0) {
    i += bad_length(s, i);
    return kReplacement;
  }
  if (len == 1) {
    ++i;
    return b0;
  }
  char32_t c = b0 & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return c;
}

bool is_valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    // Markup and most prose are ASCII: skip it a word at a time.
    i += ascii_run(text, i);
    if (i == text.size()) break;
    const size_t len = sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  append_lossy(out, text);
  return out;
}

void append_lossy(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    if (const size_t run = ascii_run(text, i); run > 0) {
      out.append(text.substr(i, run));
      i += run;
      continue;
    }
    const size_t len = sequence_length(text, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += bad_length(text, i);
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) out.push_back(next(text, i));
  return out;
}

void append(std::string& out, char32_t c) {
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

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append(out, c);
  return out;
}

// Both step over ASCII a word at a time (every such byte is one character)
// and decode the rest, so a broken sequence counts as next() reads it.
size_t count_chars(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    const size_t run = ascii_run(text, i);
    n += run;
    i += run;
    if (i == text.size()) break;
    next(text, i);
    ++n;
  }
  return n;
}

size_t offset_of_char(std::string_view text, size_t index) {
  size_t i = 0;
  for (size_t n = 0; n < index && i < text.size();) {
    // The run stops at the character asked for: a small index into a long
    // ASCII text never scans past it.
    const size_t run = ascii_run(text.substr(0, i + (index - n)), i);
    n += run;
    i += run;
    if (n == index || i == text.size()) break;
    next(text, i);
    ++n;
  }
  return i;
}

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) units += next(text, i) >= 0x10000 ? 2 : 1;
  return units;
}

bool is_white_space(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_decimal_digit(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

bool is_invisible(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  const int8_t type = u_charType(cp);
  return type == U_FORMAT_CHAR || type == U_UNASSIGNED ||
         u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string_view trim_white_space(std::string_view text) {
  size_t i = 0;
  size_t start = text.size();
  size_t end = 0;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t c = next(text, i);
    if (!is_white_space(c)) {
      if (start == text.size()) start = at;
      end = i;
    }
  }
  if (start == text.size()) return text.substr(0, 0);
  return text.substr(start, end - start);
}

}  // namespace qm::unicode
