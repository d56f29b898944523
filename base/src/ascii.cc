/*
 * Small text helpers that compare, classify and trim one byte at a time.
 */
#include "base/ascii.h"

namespace qm {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The -1 for a non-digit must be tested before the value is shifted into a byte; 'f' gives 'f' -
// 'a' + 10 = 15.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes from 0x80 up fail, so non-ASCII UTF-8 is refused; empty text passes.
bool visible_ascii(std::string_view text, bool tab) {
  for (unsigned char c : text) {
    if ((c < 0x20 || c > 0x7E) && !(tab && c == '\t')) return false;
  }
  return true;
}

// The result views the caller's bytes and must not outlive them.
std::string_view trim_ascii_space(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace qm
