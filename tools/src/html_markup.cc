// The markup text utilities. Everything here works on bytes: the
// characters these rules look at are all ASCII, and UTF-8 never uses an
// ASCII byte inside a longer character, so no decoding is needed except to
// write the character a numeric reference names.
#include "tools/html_markup.h"

#include <cstdint>

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::tools {
namespace {

bool is_tag_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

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
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) continue;
    out.push_back(c);
  }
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

bool is_anchor_or_data_image(std::string_view address) {
  std::string cleaned = strip_whitespace_and_controls(address);
  for (char& c : cleaned) c = ascii_lower(c);
  if (cleaned.empty() || cleaned[0] == '#') return true;
  return cleaned.size() >= 11 && cleaned.compare(0, 11, "data:image/") == 0;
}

RawTag scan_tag_attributes(std::string_view text, size_t start) {
  RawTag tag;
  size_t i = start;
  const size_t n = text.size();
  auto skip_space = [&] {
    while (i < n && is_tag_space(text[i])) ++i;
  };
  while (i < n) {
    while (i < n && (is_tag_space(text[i]) || text[i] == '/')) ++i;
    if (i >= n) break;
    if (text[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    const size_t name_start = i;
    while (i < n && !is_tag_space(text[i]) && text[i] != '/' && text[i] != '=' && text[i] != '>')
      ++i;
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
        while (i < n && !is_tag_space(text[i]) && text[i] != '>') ++i;
        attribute.value = text.substr(value_start, i - value_start);
      }
    }
    tag.attributes.push_back(attribute);
  }
  tag.end = n;
  return tag;
}

}  // namespace qm::tools
