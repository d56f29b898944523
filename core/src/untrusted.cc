/*
 * Neutralises text that reads as a tag whose name begins with "untrusted", and wraps content
 * between such tags. wrap_untrusted sends the content through defuse_untrusted and attribute
 * values through clean_attribute, which defuses them too; the kind and the attribute names are
 * written as given. The matching is lenient about white space and ASCII case.
 */
#include "core/untrusted.h"

namespace qm::core {
namespace {

// Length in bytes of a Unicode White_Space character at `i`, 0 when none.
size_t white_space_at(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xE2 could be negative and never
  // match.
  unsigned char c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // substr stops at the end of s, so a sequence cut short compares unequal.
  auto starts = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (starts("\xE1\x9A\x80")) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size()) {
    unsigned char b1 = static_cast<unsigned char>(s[i + 1]);
    unsigned char b2 = static_cast<unsigned char>(s[i + 2]);
    if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
      return 3;                              // U+2000..200A, 2028, 2029, 202F
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  if (starts("\xE3\x80\x80")) return 3;  // U+3000
  return 0;
}

size_t skip_white_space(std::string_view s, size_t i) {
  while (i < s.size()) {
    size_t n = white_space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Matches by prefix only: white space may stand on either side of an optional slash, and what
// follows the word is not looked at.
bool opens_untrusted_tag(std::string_view s, size_t lt) {
  size_t i = skip_white_space(s, lt + 1);
  if (i < s.size() && s[i] == '/') i = skip_white_space(s, i + 1);
  static constexpr std::string_view kWord = "untrusted";
  // i never passes s.size(), so the subtraction cannot wrap.
  if (s.size() - i < kWord.size()) return false;
  for (size_t k = 0; k < kWord.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kWord[k]) return false;
  }
  return true;
}

// A quote would end the attribute early and a line break would split the tag over two lines.
std::string clean_attribute(std::string_view value) {
  std::string defused = defuse_untrusted(value);
  std::string out;
  out.reserve(defused.size());
  for (char c : defused) {
    if (c == '"')
      out += "&quot;";
    else if (c == '\n' || c == '\r')
      out += ' ';
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string defuse_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Everything up to the next '<' is copied as one piece: a file's text is
  // mostly not markup.
  size_t copied = 0;
  for (size_t lt = text.find('<'); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
    // The skipped '<' stays in the pending piece, because copied does not move.
    if (!opens_untrusted_tag(text, lt)) continue;
    out.append(text, copied, lt - copied);
    // Only the '<' is replaced, by a look-alike; the rest of the tag stays readable.
    out += "\u2039";
    copied = lt + 1;
  }
  out.append(text, copied);
  return out;
}

std::string wrap_untrusted(std::string_view kind, const UntrustedAttributes& attributes,
                           std::string_view content) {
  std::string out = "<untrusted-" + std::string(kind);
  for (const auto& [name, value] : attributes)
    out += " " + name + "=\"" + clean_attribute(value) + "\"";
  out += ">\n";
  out += defuse_untrusted(content);
  out += "\n</untrusted-" + std::string(kind) + ">";
  return out;
}

}  // namespace qm::core
