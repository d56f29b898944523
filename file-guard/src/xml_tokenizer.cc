// The pull tokenizer under every XML reader of the project. It reads the
// bytes as written and reports where each token lies, so nothing here
// normalises, expands or skips: those choices belong to the readers above.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "file-guard/unicode.h"
#include "file-guard/xml.h"

namespace qm::fileguard {
namespace {

// What the tokenizer needs to know of a byte, one look-up each, since
// names, white space and attribute values are most of what it reads.
enum ByteClass : uint8_t {
  // Every byte but white space and the markup punctuation may stand in a
  // name as far as this tokenizer goes.
  kName = 1,
  kSpace = 2,
  // Bytes attribute normalisation changes: references and the white space
  // that becomes a space.
  kChanged = 4,
  // Where the scan of an attribute value stops to look: either quote, "<",
  // and the bytes normalisation changes.
  kValueStop = 8,
};

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = kName;
  for (unsigned char c : std::string_view(" \t\n\r/><=\"'&?!")) table[c] = 0;
  for (unsigned char c : std::string_view(" \t\n\r")) table[c] |= kSpace;
  for (unsigned char c : std::string_view("&\t\n\r")) table[c] |= kChanged | kValueStop;
  for (unsigned char c : std::string_view("\"'<")) table[c] |= kValueStop;
  return table;
}();

uint8_t byte_class(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }
bool xml_space(char c) { return (byte_class(c) & kSpace) != 0; }
bool name_char(char c) { return (byte_class(c) & kName) != 0; }

// The character of a character reference's body (after "&#"), or 0.
char32_t char_reference(std::string_view body) {
  bool hex = !body.empty() && body[0] == 'x';
  if (hex) body.remove_prefix(1);
  if (body.empty()) return 0;
  // Leading zeros are allowed and say nothing ("&#0065;" is "A"); more than
  // eight significant digits are past U+10FFFF in either base.
  while (body.size() > 1 && body[0] == '0') body.remove_prefix(1);
  if (body.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : body) {
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (hex && c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (hex && c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return 0;
    }
    v = v * (hex ? 16 : 10) + d;
  }
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  return v;
}

char predefined_entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return 0;
}

// Resolves references; with `normalise`, also turns white space into
// spaces as attribute values require. The spans between the bytes that
// need a look are copied whole: most text has none, and a byte-by-byte
// append costs a capacity check per byte.
std::optional<std::string> unescape(std::string_view raw, bool normalise) {
  std::string out;
  out.reserve(raw.size());
  const std::string_view special = normalise ? std::string_view("&\r\t\n") : std::string_view("&");
  size_t i = 0;
  while (i < raw.size()) {
    const size_t next = special.size() == 1 ? raw.find('&', i) : raw.find_first_of(special, i);
    if (next == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, next - i));
    i = next;
    const char c = raw[i];
    if (c == '\r') {
      out.push_back(' ');
      i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    if (c == '\t' || c == '\n') {
      out.push_back(' ');
      ++i;
      continue;
    }
    const size_t semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    if (!name.empty() && name[0] == '#') {
      char32_t ch = char_reference(name.substr(1));
      if (!ch) return std::nullopt;
      append_utf8(out, ch);
    } else if (char ch = predefined_entity(name)) {
      out.push_back(ch);
    } else {
      return std::nullopt;
    }
    i = semi + 1;
  }
  return out;
}

bool starts_at(std::string_view s, size_t pos, std::string_view what) {
  return s.compare(pos, what.size(), what) == 0;
}

// Whether the bytes at `at` are `name`'s. Names are a few bytes: a plain
// loop beats a call to the library's comparison.
bool same_bytes(std::string_view name, const char* at) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != at[i]) return false;
  }
  return true;
}

// Whether two of a tag's attribute names are the same: compared pairwise
// for the few most tags have, sorted (in place) for more, so that a tag of
// thousands of attributes costs no quadratic scan.
bool repeats_a_name(std::vector<std::string_view>& names) {
  if (names.size() <= 8) {
    for (size_t i = 1; i < names.size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (names[i] == names[j]) return true;
      }
    }
    return false;
  }
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

}  // namespace

std::optional<std::string> unescape_xml_text(std::string_view raw) { return unescape(raw, false); }

void append_escaped_xml(std::string& out, std::string_view text) {
  // Plain spans are copied whole: most text has nothing to escape, and a
  // byte-by-byte append costs a capacity check per byte.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string_view entity;
    switch (text[i]) {
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      case '"':
        entity = "&quot;";
        break;
      default:
        continue;
    }
    out.append(text.data() + plain, i - plain);
    out += entity;
    plain = i + 1;
  }
  out.append(text.data() + plain, text.size() - plain);
}

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped_xml(out, text);
  return out;
}

std::optional<std::string> unescape_xml_attribute(std::string_view raw) {
  return unescape(raw, true);
}

bool next_xml_attribute(std::string_view& attributes, std::string_view& name,
                        std::string_view& raw_value) {
  size_t p = 0;
  const std::string_view s = attributes;
  while (p < s.size() && xml_space(s[p])) ++p;
  size_t name_start = p;
  while (p < s.size() && name_char(s[p])) ++p;
  if (p == name_start) return false;
  name = s.substr(name_start, p - name_start);
  while (p < s.size() && xml_space(s[p])) ++p;
  if (p >= s.size() || s[p] != '=') return false;
  ++p;
  while (p < s.size() && xml_space(s[p])) ++p;
  if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) return false;
  size_t close = s.find(s[p], p + 1);
  if (close == std::string_view::npos) return false;
  raw_value = s.substr(p + 1, close - p - 1);
  attributes.remove_prefix(close + 1);
  return true;
}

XmlAttributeLookup find_xml_attribute(const XmlToken& tag, std::string_view qualified_name) {
  XmlAttributeLookup out;
  std::string_view rest = tag.content;
  std::string_view name, raw;
  while (next_xml_attribute(rest, name, raw)) {
    if (name != qualified_name) continue;
    auto value = unescape_xml_attribute(raw);
    if (!value) {
      out.status = XmlAttributeLookup::Status::malformed;
      return out;
    }
    out.status = XmlAttributeLookup::Status::found;
    out.value = std::move(*value);
    return out;
  }
  return out;
}

XmlTokenizer::XmlTokenizer(std::string_view text, size_t start)
    : s_(text), pos_(std::min(start, text.size())) {}

XmlTokenizer::XmlTokenizer(std::string_view text, size_t start, std::vector<std::string_view> open)
    : s_(text), pos_(std::min(start, text.size())), open_(std::move(open)) {}

XmlStep XmlTokenizer::fail(const char* what, size_t at) {
  error_ = what;
  error_offset_ = at;
  return XmlStep::error;
}

XmlStep XmlTokenizer::next(XmlToken& token) {
  if (error_) return XmlStep::error;
  if (pos_ >= s_.size()) return XmlStep::end_of_input;
  char c = s_[pos_];
  if (c == '<') {
    // Nearly every markup is a tag: the second byte tells it from the rest
    // before any longer comparison.
    const char second = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
    if (second == '/') return end_tag(token);
    if (second != '!' && second != '?') return tag(token);
    return markup(token);
  }
  if (c == '&') return reference(token);
  // Character data runs to the next markup or reference: the first "<",
  // and the first "&" before it, found by the library's byte search.
  const std::string_view rest = s_.substr(pos_);
  size_t end = std::min(rest.find('<'), rest.size());
  end = pos_ + std::min(rest.substr(0, end).find('&'), end);
  token = XmlToken{XmlToken::Kind::text, pos_, end, {}, s_.substr(pos_, end - pos_)};
  pos_ = end;
  return XmlStep::token;
}

XmlStep XmlTokenizer::reference(XmlToken& token) {
  size_t end = pos_ + 1;
  while (end < s_.size() && s_[end] != ';' && s_[end] != '&' && s_[end] != '<') ++end;
  if (end >= s_.size() || s_[end] != ';')
    return fail("a reference is not closed by a semicolon", pos_);
  token =
      XmlToken{XmlToken::Kind::reference, pos_, end + 1, s_.substr(pos_ + 1, end - pos_ - 1), {}};
  pos_ = end + 1;
  return XmlStep::token;
}

// Markup other than a tag: what follows "<!" or "<?".
XmlStep XmlTokenizer::markup(XmlToken& token) {
  if (starts_at(s_, pos_, "<!--")) {
    size_t end = s_.find("-->", pos_ + 4);
    if (end == std::string_view::npos) return fail("a comment is not closed", pos_);
    token =
        XmlToken{XmlToken::Kind::comment, pos_, end + 3, {}, s_.substr(pos_ + 4, end - pos_ - 4)};
    pos_ = end + 3;
    return XmlStep::token;
  }
  if (starts_at(s_, pos_, "<![CDATA[")) {
    size_t end = s_.find("]]>", pos_ + 9);
    if (end == std::string_view::npos) return fail("a CDATA section is not closed", pos_);
    token = XmlToken{XmlToken::Kind::cdata, pos_, end + 3, {}, s_.substr(pos_ + 9, end - pos_ - 9)};
    pos_ = end + 3;
    return XmlStep::token;
  }
  if (starts_at(s_, pos_, "<!DOCTYPE")) return doctype(token);
  if (starts_at(s_, pos_, "<!")) return fail("unknown markup after \"<!\"", pos_);
  if (starts_at(s_, pos_, "<?")) {
    size_t end = s_.find("?>", pos_ + 2);
    if (end == std::string_view::npos) return fail("a processing instruction is not closed", pos_);
    std::string_view body = s_.substr(pos_ + 2, end - pos_ - 2);
    size_t target_end = 0;
    while (target_end < body.size() && !xml_space(body[target_end])) ++target_end;
    if (target_end == 0) return fail("a processing instruction has no target", pos_);
    std::string_view target = body.substr(0, target_end);
    token = XmlToken{target == "xml" ? XmlToken::Kind::declaration : XmlToken::Kind::instruction,
                     pos_, end + 2, target, body.substr(target_end)};
    pos_ = end + 2;
    return XmlStep::token;
  }
  if (starts_at(s_, pos_, "</")) return end_tag(token);
  return tag(token);
}

XmlStep XmlTokenizer::doctype(XmlToken& token) {
  size_t p = pos_ + 9;
  int brackets = 0;
  char quote = 0;
  for (; p < s_.size(); ++p) {
    char c = s_[p];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      token = XmlToken{XmlToken::Kind::doctype, pos_, p + 1, {}, s_.substr(pos_ + 9, p - pos_ - 9)};
      pos_ = p + 1;
      return XmlStep::token;
    }
  }
  return fail("a document type declaration is not closed", pos_);
}

// Inline into next (always_inline: the compiler keeps them apart for their
// size), the steps nearly every token takes.
__attribute__((always_inline)) inline XmlStep XmlTokenizer::end_tag(XmlToken& token) {
  size_t p = pos_ + 2;
  // Nearly every end tag closes the innermost element: its name is then
  // compared in place instead of being read byte by byte first.
  if (!open_.empty()) {
    const std::string_view open = open_.back();
    if (s_.size() - p > open.size() && same_bytes(open, s_.data() + p) &&
        !name_char(s_[p + open.size()])) {
      size_t q = p + open.size();
      while (q < s_.size() && xml_space(s_[q])) ++q;
      if (q >= s_.size() || s_[q] != '>') return fail("an end tag is malformed", pos_);
      open_.pop_back();
      token = XmlToken{
          XmlToken::Kind::end_tag, pos_, q + 1, std::string_view(s_.data() + p, open.size()), {}};
      pos_ = q + 1;
      return XmlStep::token;
    }
  }
  size_t name_start = p;
  while (p < s_.size() && name_char(s_[p])) ++p;
  std::string_view name = s_.substr(name_start, p - name_start);
  while (p < s_.size() && xml_space(s_[p])) ++p;
  if (name.empty() || p >= s_.size() || s_[p] != '>') return fail("an end tag is malformed", pos_);
  if (open_.empty()) return fail("an end tag has no start tag", pos_);
  if (open_.back() != name) return fail("an end tag does not match its start tag", pos_);
  open_.pop_back();
  token = XmlToken{XmlToken::Kind::end_tag, pos_, p + 1, name, {}};
  pos_ = p + 1;
  return XmlStep::token;
}

__attribute__((always_inline)) inline XmlStep XmlTokenizer::tag(XmlToken& token) {
  const char* const d = s_.data();
  const size_t n = s_.size();
  const size_t begin = pos_;
  size_t p = pos_ + 1;
  size_t name_start = p;
  while (p < n && name_char(d[p])) ++p;
  const std::string_view name(d + name_start, p - name_start);
  if (name.empty()) return fail("a tag has no name", begin);
  const size_t attributes_start = p;
  // Names seen in this tag, to refuse a duplicate: the first two are kept
  // apart, as most tags have two attributes or fewer, and the list is
  // started only at a third name.
  std::vector<std::string_view>& seen = seen_;
  std::string_view first_attribute, second_attribute;
  size_t attributes = 0;
  bool empty = false;
  // Whether a byte of the attribute text is one normalisation changes; the
  // loops below pass over every one of them.
  uint8_t changed = 0;
  uint32_t attribute_ends = 0;
  size_t attributes_end;
  while (true) {
    size_t before = p;
    while (p < n && xml_space(d[p])) changed |= byte_class(d[p++]);
    if (p >= n) return fail("a tag is not closed", begin);
    if (d[p] == '>') {
      attributes_end = p;
      ++p;
      break;
    }
    if (d[p] == '/') {
      if (p + 1 >= n || d[p + 1] != '>') return fail("a tag is malformed", begin);
      attributes_end = p;
      p += 2;
      empty = true;
      break;
    }
    if (p == before) return fail("attributes are not separated by white space", p);
    size_t attr_start = p;
    while (p < n && name_char(d[p])) ++p;
    const std::string_view attr(d + attr_start, p - attr_start);
    while (p < n && xml_space(d[p])) changed |= byte_class(d[p++]);
    if (attr.empty() || p >= n || d[p] != '=') return fail("an attribute is malformed", attr_start);
    attribute_ends |= uint32_t{1} << (static_cast<unsigned char>(attr.back()) & 31);
    ++p;
    while (p < n && xml_space(d[p])) changed |= byte_class(d[p++]);
    if (p >= n || (d[p] != '"' && d[p] != '\''))
      return fail("an attribute value is not quoted", attr_start);
    // One pass to the closing quote notes a "<" and the bytes that
    // normalisation changes on the way; a value that is never closed is
    // refused for that, even when it holds a "<".
    const char quote = d[p];
    size_t close = p + 1;
    bool holds_lt = false;
    while (true) {
      while (close < n && !(byte_class(d[close]) & kValueStop)) ++close;
      if (close >= n) return fail("an attribute value is not closed", attr_start);
      const char c = d[close];
      if (c == quote) break;
      holds_lt |= c == '<';
      changed |= byte_class(c);
      ++close;
    }
    if (holds_lt) return fail("an attribute value holds \"<\"", attr_start);
    p = close + 1;
    if (attributes == 0) {
      first_attribute = attr;
    } else if (attributes == 1) {
      second_attribute = attr;
    } else {
      if (attributes == 2) {
        seen.clear();
        seen.push_back(first_attribute);
        seen.push_back(second_attribute);
      }
      seen.push_back(attr);
    }
    ++attributes;
  }
  if (attributes == 2 && first_attribute == second_attribute)
    return fail("an attribute is repeated", begin);
  if (attributes > 2 && repeats_a_name(seen)) return fail("an attribute is repeated", begin);
  token.kind = empty ? XmlToken::Kind::empty_tag : XmlToken::Kind::start_tag;
  token.begin = begin;
  token.end = p;
  token.name = name;
  token.content = std::string_view(d + attributes_start, attributes_end - attributes_start);
  token.plain_attributes = (changed & kChanged) == 0;
  token.attribute_ends = attribute_ends;
  if (!empty) open_.push_back(name);
  pos_ = p;
  return XmlStep::token;
}

}  // namespace qm::fileguard
