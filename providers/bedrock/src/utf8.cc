/*
 * Copies bytes to a string while replacing invalid UTF-8. Leading ASCII is copied in one go; after
 * it, each sequence is checked against the ranges its lead byte allows.
 */
#include "utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::bedrock {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the run of ASCII bytes at the start of `in`.
size_t ascii_prefix(std::string_view in) {
  size_t i = 0;
  while (i + 8 <= in.size()) {
    uint64_t word;
    std::memcpy(&word, in.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < in.size() && static_cast<unsigned char>(in[i]) < 0x80) ++i;
  return i;
}

}  // namespace

void append_utf8_lossy(std::string& out, std::string_view in) {
  size_t i = ascii_prefix(in);
  if (i == in.size()) {
    out.append(in);
    return;
  }
  out.append(in.substr(0, i));
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need;
    // The narrower bounds apply to the second byte only and rule out overlong forms, surrogates
    // and values above U+10FFFF. ED A0 80 therefore fails at A0.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    size_t got = 0;
    while (got < need && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lo || c > hi) break;
      lo = 0x80;
      hi = 0xBF;
      ++j;
      ++got;
    }
    if (got == need) {
      out.append(in.substr(i, j - i));
    } else {
      out.append(kReplacement);
    }
    // The byte that broke a sequence is not consumed: E2 82 41 gives one replacement, then "A".
    i = j;
  }
}

}  // namespace qm::bedrock
