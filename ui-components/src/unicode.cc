/*
 * Wraps ICU and formatting calls so that the text checks can classify, lower and name single code
 * points.
 */
#include "unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>

namespace qm::ui::unicode {

bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  // Number kinds beyond decimal digits count too, so a superscript two does not split a word.
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::u32string to_lower(char32_t c) {
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dest, 8, src, src_len, "", &status);
  // On failure the character comes back unchanged, which callers can't tell from a character
  // without a lower case.
  if (U_FAILURE(status) || len > 8) return std::u32string(1, c);
  std::u32string out;
  int32_t i = 0;
  while (i < len) {
    UChar32 cp;
    U16_NEXT(dest, i, len, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string code_text(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace qm::ui::unicode
