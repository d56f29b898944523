/*
 * Decodes UTF-8 with ICU's macros, and builds trimming, white space collapsing and lower-casing on
 * that. chars pairs each code point with its byte range, so trim and collapse_white_space test the
 * code but take the original bytes, ill-formed ones included.
 */
#include "unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace qm::store::unicode {

std::vector<Char> chars(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT gives a negative value for an ill-formed sequence and still moves i forward, so the
    // loop ends.
    if (c < 0) c = 0xFFFD;
    out.push_back(
        Char{static_cast<char32_t>(c), static_cast<size_t>(begin), static_cast<size_t>(i)});
  }
  return out;
}

// Steps as chars does, so the count equals chars(text).size() without building the vector.
size_t char_count(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  size_t n = 0;
  for (int32_t i = 0; i < length; ++n) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    (void)c;
  }
  return n;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

void append_utf8(char32_t c, std::string& out) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
    return;
  }
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

void append_lower(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  // Above U+FFFF a character takes two UTF-16 units: U+10400 goes in as D801 DC00 and comes back
  // as D801 DC28, appended as U+10428. Each character is mapped alone, so rules that look at its
  // neighbours, such as final sigma, don't apply.
  UChar src[2];
  int32_t src_len = 0;
  UBool error = false;
  U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t dst_len = u_strToLower(dst, 8, src, src_len, "", &status);
  if (error || U_FAILURE(status)) {
    append_utf8(c, out);
    return;
  }
  for (int32_t i = 0; i < dst_len;) {
    UChar32 l;
    U16_NEXT(dst, i, dst_len, l);
    append_utf8(static_cast<char32_t>(l), out);
  }
}

std::string_view trim(std::string_view text) {
  const auto cs = chars(text);
  size_t first = 0;
  while (first < cs.size() && is_white_space(cs[first].code)) ++first;
  size_t last = cs.size();
  while (last > first && is_white_space(cs[last - 1].code)) --last;
  // Empty or all white space; cs[first] would be out of range below.
  if (first == last) return {};
  return text.substr(cs[first].begin, cs[last - 1].end - cs[first].begin);
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (const Char& c : chars(text)) {
    if (is_white_space(c.code)) {
      // White space before any output is dropped, and a trailing run is never written, since the
      // space waits for a next character.
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(c.begin, c.end - c.begin));
  }
  return out;
}

}  // namespace qm::store::unicode
