// The markup text utilities. Everything here works on bytes: the
// characters these rules look at are all ASCII, and UTF-8 never uses an
// ASCII byte inside a longer character, so no decoding is needed except to
// write the character a numeric reference names.
#include "tools/html_markup.h"

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "base/unicode.h"
#include "html_cleaned_address.h"

namespace qm::tools {
namespace {

// The bytes strip_whitespace_and_controls leaves out.
bool is_space_or_control(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7F;
}

// The value of the digits of a numeric reference's name (after "#"), or -1
// when it names no character.
int64_t numeric_reference(std::string_view name) {
  bool hex = false;
  if (!name.empty() && (name[0] == 'x' || name[0] == 'X')) {
    hex = true;
    name.remove_prefix(1);
  }
  if (!name.empty() && name[0] == '+') name.remove_prefix(1);
  if (name.empty()) return -1;
  int64_t value = 0;
  for (char c : name) {
    int digit = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return -1;
    value = value * (hex ? 16 : 10) + digit;
    // Ten bytes of digits cannot overflow, but stop early all the same.
    if (value > 0x10FFFF) return -1;
  }
  if (value >= 0xD800 && value <= 0xDFFF) return -1;
  return value;
}

const char* named_reference(std::string_view name) {
  struct Named {
    std::string_view name;
    const char* text;
  };
  static constexpr Named kNames[] = {
      {"lt", "<"},    {"gt", ">"},   {"amp", "&"},   {"sol", "/"},      {"tab", "\t"},
      {"quot", "\""}, {"apos", "'"}, {"colon", ":"}, {"newline", "\n"},
  };
  for (const auto& n : kNames)
    if (ascii_iequals(n.name, name)) return n.text;
  return nullptr;
}

}  // namespace

std::string strip_whitespace_and_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (!is_space_or_control(c)) out.push_back(c);
  return out;
}

std::string decode_char_refs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const size_t semi = text.find(';', amp + 1);
    if (semi != std::string_view::npos && semi - amp - 1 <= 10) {
      const std::string_view name = text.substr(amp + 1, semi - amp - 1);
      if (!name.empty() && name[0] == '#') {
        const int64_t value = numeric_reference(name.substr(1));
        if (value >= 0) {
          unicode::append(out, static_cast<char32_t>(value));
          i = semi + 1;
          continue;
        }
      } else if (const char* decoded = named_reference(name)) {
        out.append(decoded);
        i = semi + 1;
        continue;
      }
    }
    out.push_back('&');
    i = amp + 1;
  }
  return out;
}

bool cleaned_address_starts_with(std::string_view address, std::string_view prefix) {
  size_t matched = 0;
  for (size_t i = 0; i < address.size() && matched < prefix.size(); ++i) {
    if (is_space_or_control(address[i])) continue;
    if (ascii_lower(address[i]) != prefix[matched]) return false;
    ++matched;
  }
  return matched == prefix.size();
}

bool cleaned_address_is_empty(std::string_view address) {
  return std::all_of(address.begin(), address.end(), is_space_or_control);
}

bool is_anchor_or_data_image(std::string_view address) {
  return cleaned_address_is_empty(address) || cleaned_address_starts_with(address, "#") ||
         cleaned_address_starts_with(address, "data:image/");
}

RawTag scan_tag_attributes(std::string_view text, size_t start) {
  RawTag tag;
  tag.end = visit_tag_attributes(
      text, start, [&](const RawAttribute& attribute) { tag.attributes.push_back(attribute); });
  return tag;
}

}  // namespace qm::tools
