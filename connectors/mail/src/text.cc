#include "mail/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/ascii.h"
#include "base/unicode.h"

namespace qm::mail {
namespace {

// Whether `text` at `at` begins with `word` (lower-case ASCII), ASCII case
// folded. Tested in place: a lowered copy of the rest at every "<" would make
// a long body with many tags quadratic.
bool starts_with_folded(std::string_view text, size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (ascii_lower(text[at + i]) != word[i]) return false;
  return true;
}

// The first place at or after `from` where `needle` (lower-case ASCII)
// stands, ASCII case folded; npos when none. The needles are a few bytes
// long, so this is linear in the text searched.
size_t find_folded(std::string_view text, size_t from, std::string_view needle) {
  size_t i = from;
  while (true) {
    // Every needle starts with "<": skip to the next one.
    const size_t lt = text.find('<', i);
    if (lt == std::string_view::npos || text.size() - lt < needle.size())
      return std::string_view::npos;
    if (starts_with_folded(text, lt, needle)) return lt;
    i = lt + 1;
  }
}

bool is_block_tag(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kBlocks = {
      "p", "br", "div", "tr", "li", "h1", "h2", "h3", "h4", "table", "blockquote"};
  for (auto b : kBlocks)
    if (name.size() == b.size() && starts_with_folded(name, 0, b)) return true;
  return false;
}

// The text of a tag without its "<" and ">": its name is what stands after
// any leading "/" up to a space, tab, line feed or "/".
bool tag_breaks_line(std::string_view inside) {
  size_t start = 0;
  while (start < inside.size() && inside[start] == '/') ++start;
  size_t end = start;
  while (end < inside.size() && inside[end] != ' ' && inside[end] != '\t' && inside[end] != '\n' &&
         inside[end] != '/')
    ++end;
  // No block name is longer than "blockquote"; a long name is never one.
  if (end - start > 10) return false;
  return is_block_tag(inside.substr(start, end - start));
}

std::string remove_tags(std::string_view html) {
  static constexpr std::array<std::string_view, 3> kDropped = {"script", "style", "head"};
  static constexpr std::array<std::string_view, 3> kClosers = {"</script", "</style", "</head"};
  std::string out;
  out.reserve(html.size());
  size_t pos = 0;
  while (pos < html.size()) {
    const size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    out.append(html.substr(pos, lt - pos));
    pos = lt;
    bool dropped = false;
    for (size_t w = 0; w < kDropped.size(); ++w) {
      if (!starts_with_folded(html, pos + 1, kDropped[w])) continue;
      dropped = true;
      const size_t closer = find_folded(html, pos, kClosers[w]);
      const size_t gt = closer == std::string_view::npos ? closer : html.find('>', closer);
      pos = gt == std::string_view::npos ? html.size() : gt + 1;
      break;
    }
    if (dropped) continue;
    const size_t gt = html.find('>', pos);
    if (gt == std::string_view::npos) {
      out.append(html.substr(pos));
      break;
    }
    if (tag_breaks_line(html.substr(pos + 1, gt - pos - 1))) out += '\n';
    pos = gt + 1;
  }
  return out;
}

// A number of a character reference: digits of `base`, one leading "+";
// a value past Unicode's last code point is answered as 0x110000, so any
// number of digits reads in one pass.
std::optional<uint32_t> reference_number(std::string_view digits, uint32_t base) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    int d = -1;
    if (base == 16) {
      d = hex_digit_value(c);
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    }
    if (d < 0) return std::nullopt;
    value = std::min<uint32_t>(0x110000, value * base + static_cast<uint32_t>(d));
  }
  return value;
}

// What HTML reads for the numbers 0x80 to 0x9F: the windows-1252
// characters pages meant by them; 0 where that code has none.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The character a reference stands for, as HTML5 maps numbers: none for a
// name this reader does not know, U+0000 for a character to drop (a
// control character other than tab and line feed, which would reach the
// thread's text as a raw NUL or ESC).
std::optional<char32_t> reference_char(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "quot") return U'"';
  if (name == "apos") return U'\'';
  if (name == "nbsp") return U' ';
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::optional<uint32_t> number;
  if ((name[1] == 'x' || name[1] == 'X') && name.size() > 2) {
    number = reference_number(name.substr(2), 16);
  } else {
    number = reference_number(name.substr(1), 10);
  }
  if (!number) return std::nullopt;
  if (*number == 0 || *number > 0x10FFFF || (*number >= 0xD800 && *number <= 0xDFFF))
    return U'\uFFFD';
  char32_t c = *number;
  if (c >= 0x80 && c <= 0x9F && kWindows1252High[c - 0x80] != 0) c = kWindows1252High[c - 0x80];
  if (unicode::is_control(c) && c != U'\t' && c != U'\n') return U'\0';
  return c;
}

// At most one empty line between two lines of words; each line's words
// joined by one space.
std::string clean_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::string line;
  int blank = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) lf = text.size();
    const std::string_view raw = text.substr(pos, lf - pos);
    pos = lf + 1;
    line.clear();
    bool pending_space = false;
    size_t i = 0;
    while (i < raw.size()) {
      const auto byte = static_cast<unsigned char>(raw[i]);
      // ASCII, most of any body, without the general decoder and property
      // lookup; its white space is tab to carriage return and space.
      char32_t c = byte;
      bool white = byte == ' ' || (byte >= '\t' && byte <= '\r');
      if (byte < 0x80) {
        ++i;
      } else {
        c = unicode::next(raw, i);
        white = unicode::is_white_space(c);
      }
      if (white) {
        pending_space = !line.empty();
        continue;
      }
      if (pending_space) line += ' ';
      pending_space = false;
      if (byte < 0x80) {
        line += static_cast<char>(byte);
      } else {
        unicode::append(line, c);
      }
    }
    if (!line.empty()) {
      out += line;
      out += '\n';
      blank = 0;
    } else if (++blank == 1) {
      out += '\n';
    }
  }
  return std::string(unicode::trim_white_space(out));
}

}  // namespace

std::string html_to_text(std::string_view html) {
  return clean_lines(decode_entities(remove_tags(html)));
}

std::string decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    const size_t reach = std::min(text.size(), amp + 12);
    const size_t semi = text.substr(0, reach).find(';', amp + 1);
    if (semi != std::string_view::npos) {
      if (auto c = reference_char(text.substr(amp + 1, semi - amp - 1))) {
        if (*c != U'\0') unicode::append(out, *c);
        pos = semi + 1;
        continue;
      }
    }
    out += '&';
    pos = amp + 1;
  }
  return out;
}

std::string truncate_chars(std::string_view text, size_t max_chars) {
  size_t i = 0;
  size_t count = 0;
  while (i < text.size() && count < max_chars) {
    (void)unicode::next(text, i);
    ++count;
  }
  if (i >= text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  out += "\xE2\x80\xA6";
  return out;
}

std::string clean_field(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // ASCII, most of any field, without the general decoder.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (byte >= 0x20 && byte != 0x7F) out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const char32_t c = unicode::next(text, i);
    if (!unicode::is_control(c)) unicode::append(out, c);
  }
  return std::string(unicode::trim_white_space(out));
}

std::string lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace qm::mail
