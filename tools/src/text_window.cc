#include "tools/text_window.h"

#include <limits>

#include "tools/text.h"

namespace qm::tools {

size_t json_budget_cut(std::string_view text, uint64_t budget) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t limit = budget > max / 3 ? max : budget * 3;
  uint64_t total = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    uint64_t cost;
    if (c >= 0x80) {
      len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      cost = 3;
    } else if (c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == '"' ||
               c == '\\') {
      cost = 2;
    } else if (c < 0x20) {
      cost = 6;
    } else {
      cost = 1;
    }
    total += cost;
    if (total > limit) return i;
    i += len;
  }
  return text.size();
}

TResult<TextWindow> read_text_window(std::string_view text, uint64_t offset) {
  TextWindow w;
  w.total_characters = utf8_count(text);
  if (offset > 0 && offset >= w.total_characters)
    return Err(Error::plain("offset " + std::to_string(offset) + " is past the end: the text has " +
                            std::to_string(w.total_characters) + " characters"));
  w.offset = offset;
  const std::string_view rest = text.substr(utf8_offset_of(text, offset));
  const size_t cut = json_budget_cut(rest, 25000);
  if (cut < rest.size()) {
    size_t end = cut;
    const size_t nl = rest.substr(0, cut).rfind('\n');
    if (nl != std::string_view::npos && nl + 1 >= cut - cut / 4) end = nl + 1;
    w.text = rest.substr(0, end);
    w.has_more = true;
    w.next_offset = offset + utf8_count(w.text);
  } else {
    w.text = rest;
  }
  return w;
}

void text_window_result(const TextWindow& w, Json& object, std::string_view tool_name) {
  if (!w.has_more && w.offset == 0) return;
  object["offset"] = w.offset;
  object["next_offset"] = w.has_more ? Json(w.next_offset) : Json(nullptr);
  object["total_characters"] = w.total_characters;
  if (w.has_more) {
    object["note"] = "This is part of the text: characters " + std::to_string(w.offset) + " to " +
                     std::to_string(w.next_offset - 1) + " of " +
                     std::to_string(w.total_characters) + ". Call " + std::string(tool_name) +
                     " with offset " + std::to_string(w.next_offset) + " to read the next part.";
  }
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool opens_untrusted(std::string_view s, size_t lt) {
  size_t i = lt + 1;
  while (i < s.size() && is_space(s[i])) ++i;
  if (i < s.size() && s[i] == '/') ++i;
  while (i < s.size() && is_space(s[i])) ++i;
  static constexpr std::string_view word = "untrusted";
  if (s.size() - i < word.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    char c = s[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[k]) return false;
  }
  return true;
}

}  // namespace

std::string wrap_untrusted(std::string_view kind,
                           const std::vector<std::pair<std::string, std::string>>& attributes,
                           std::string_view content) {
  std::string out = "<untrusted-" + std::string(kind);
  for (const auto& [name, value] : attributes) {
    out += " " + name + "=\"";
    for (char c : value) {
      if (c == '"') {
        out += "&quot;";
      } else if (c == '\n' || c == '\r') {
        out += ' ';
      } else {
        out += c;
      }
    }
    out += '"';
  }
  out += ">\n";
  for (size_t i = 0; i < content.size(); ++i) {
    if (content[i] == '<' && opens_untrusted(content, i)) {
      out += "\xE2\x80\xB9";
    } else {
      out += content[i];
    }
  }
  out += "\n</untrusted-" + std::string(kind) + ">";
  return out;
}

}  // namespace qm::tools
