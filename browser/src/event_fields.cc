/*
 * Cuts a DevTools protocol event down to the members its rules name, by scanning the raw text
 * instead of parsing the whole of it. event_method_of_head reads the method from the start of a
 * message, while split_event walks the full top level and yields the method, the session and the
 * raw params. EventFilter maps a method to its rule, and pick_fields copies the ruled members of
 * params into a small Json object. The scanners share one cursor, `i`, which moves past what was
 * read; a false return means the event is given up.
 */
#include "browser/event_fields.h"

#include <algorithm>
#include <cstring>

#include "base/strict_json.h"
#include "base/unicode.h"

namespace qm::browser::cdp {
namespace {

// Longer member names are no name a rule gives.
constexpr size_t kMaxKeyBytes = 128;
// A method or session name over this makes split_event refuse the event, whereas a member name
// over kMaxKeyBytes is merely skipped with its value.
constexpr size_t kMaxNameBytes = 256;

// JSON allows just these four; std::isspace would also accept a vertical tab and follow the
// locale.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_json_space(std::string_view text, size_t& i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
}

// Past the string whose opening quote is at `i`; a quote ends it unless an
// odd run of backslashes comes before it.
bool skip_json_string(std::string_view text, size_t& i) {
  const size_t first = i + 1;
  size_t at = first;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) break;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t backslashes = 0;
    // The count stops at `first`, so it cannot run back over the opening quote. In "a\" the one
    // backslash escapes the quote and the search goes on; in "a\\" the two are an escaped
    // backslash and the quote closes the string.
    for (size_t k = quote; k > first && text[k - 1] == '\\'; --k) ++backslashes;
    if (backslashes % 2 == 0) {
      i = quote + 1;
      return true;
    }
    at = quote + 1;
  }
  i = text.size();
  return false;
}

bool ends_json_scalar(char c) {
  return c == ',' || c == '}' || c == ']' || c == ':' || is_json_space(c);
}

int json_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> json_unit_at(std::string_view raw, size_t at) {
  if (at + 6 > raw.size() || raw[at] != '\\' || raw[at + 1] != 'u') return std::nullopt;
  uint32_t value = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const int digit = json_hex_digit(raw[k]);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

// Writes `code` as UTF-8: 0xE9 takes the second branch and gives C3 A9. read_json_string replaces
// lone surrogates before calling, since this would encode them as they are.
void append_code_point(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Drops a character cut in two at the end.
void trim_cut_character(std::string& out) {
  // Counts the continuation bytes at the end, then compares with the length the lead byte
  // promises. After E2 82 `back` is 1 and the length 3, so both bytes go; C3 A9 is whole and
  // stays.
  size_t back = 0;
  while (back < out.size() && back < 4 &&
         (static_cast<unsigned char>(out[out.size() - 1 - back]) & 0xC0) == 0x80)
    ++back;
  // No lead byte was found, or `out` is empty; the index below would wrap around.
  if (back == out.size()) return;
  const auto lead = static_cast<unsigned char>(out[out.size() - 1 - back]);
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
  if (back + 1 < length) out.resize(out.size() - 1 - back);
}

// The string at `i` (its opening quote) read into `out`, at most
// `max_bytes` of it; `over` when it holds more. The browser escapes a
// page's text unit by unit, so a lone half of a character reads as U+FFFD.
bool read_json_string(std::string_view text, size_t& i, size_t max_bytes, std::string& out,
                      bool& over) {
  const size_t start = i + 1;
  // This already moves `i` past the closing quote, so the decoding loop may stop early without
  // misplacing the caller.
  if (!skip_json_string(text, i)) return false;
  const std::string_view raw = text.substr(start, i - 1 - start);
  out.clear();
  over = false;
  std::string decoded;
  for (size_t at = 0; at < raw.size();) {
    if (decoded.size() > max_bytes) {
      over = true;
      break;
    }
    const char c = raw[at];
    if (c != '\\') {
      const size_t next = raw.find('\\', at);
      const size_t end = next == std::string_view::npos ? raw.size() : next;
      // One byte more than the limit is enough to prove the string too long without copying a huge
      // run. With a limit of 4, "abcdef" has room for 5, gives "abcde", and is cut to "abcd"
      // below. The check at the loop's top keeps the subtraction from wrapping.
      const size_t room = max_bytes + 1 - decoded.size();
      decoded.append(raw.substr(at, std::min(end - at, room)));
      at = end;
      continue;
    }
    if (at + 1 >= raw.size()) break;
    const char escape = raw[at + 1];
    const char* simple = nullptr;
    switch (escape) {
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      case '/':
        simple = "/";
        break;
      case 'b':
        simple = "\b";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'r':
        simple = "\r";
        break;
      case 't':
        simple = "\t";
        break;
      default:
        break;
    }
    if (simple != nullptr) {
      decoded += simple;
      at += 2;
      continue;
    }
    const auto unit = json_unit_at(raw, at);
    if (!unit) {
      // Not JSON; what it stands for is unknown.
      decoded += "\xEF\xBF\xBD";
      at += 2;
      continue;
    }
    uint32_t code = *unit;
    at += 6;
    if (code >= 0xD800 && code <= 0xDBFF) {
      const auto low = json_unit_at(raw, at);
      if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
        // Joins a surrogate pair: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
        at += 6;
      } else {
        code = 0xFFFD;
      }
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      code = 0xFFFD;
    }
    append_code_point(decoded, code);
  }
  if (decoded.size() > max_bytes) {
    over = true;
    decoded.resize(max_bytes);
  }
  if (over) trim_cut_character(decoded);
  // Bytes outside escapes were copied unchecked, so they may not be valid UTF-8 until this step.
  out = unicode::is_valid(decoded) ? std::move(decoded) : unicode::lossy(decoded);
  return true;
}

// A scalar's text at `i`, left past it.
std::string_view json_scalar_at(std::string_view text, size_t& i) {
  const size_t start = i;
  while (i < text.size() && !ends_json_scalar(text[i])) ++i;
  return text.substr(start, i - start);
}

// The value at `i` as `rule` keeps it, `i` left past it.
bool keep_field_value(std::string_view text, size_t& i, const FieldRule& rule, Json& out,
                      size_t& kept) {
  if (i >= text.size()) return false;
  const char first = text[i];
  if (rule.keep == Keep::presence) {
    // Even a null value counts as present; the value is still skipped, to move `i` and to catch
    // broken text.
    out = true;
    return skip_json_value(text, i);
  }
  if (first == '"') {
    std::string value;
    bool over = false;
    if (!read_json_string(text, i, rule.max_bytes, value, over)) return false;
    if (over && rule.keep != Keep::excerpt) {
      // A cut identifier or address could pass for a different one, so an overlong string becomes
      // null unless the rule asks for an excerpt.
      out = nullptr;
      return true;
    }
    kept += value.size();
    out = std::move(value);
    return true;
  }
  if (first == '{' || first == '[' || rule.keep != Keep::scalar) {
    // Objects and arrays are not kept under a text, excerpt or scalar rule, and a number or
    // boolean is kept under scalar alone. The member still appears in the result, as null.
    out = nullptr;
    return skip_json_value(text, i);
  }
  const std::string_view token = json_scalar_at(text, i);
  if (token.empty()) return false;
  auto value = parse_strict_json(token, 1);
  out = value.ok() ? std::move(*value) : Json(nullptr);
  kept += token.size();
  return true;
}

// A rule as seen from one nesting level. `rule` points into the MethodRule's fields, which must
// outlive the pick.
struct WantedField {
  std::string_view path;  // what is left of the rule's path at this level
  const FieldRule* rule;
};

// The members of the object at `i` that `wanted` names, into `out`.
bool pick_object_fields(std::string_view text, size_t& i, const std::vector<WantedField>& wanted,
                        Json& out, size_t& kept) {
  // On failure `out` may be half filled; pick_fields then drops it.
  if (i >= text.size() || text[i] != '{') return false;
  ++i;
  skip_json_space(text, i);
  if (i < text.size() && text[i] == '}') {
    ++i;
    return true;
  }
  std::string key;
  while (true) {
    skip_json_space(text, i);
    if (i >= text.size() || text[i] != '"') return false;
    bool long_key = false;
    if (!read_json_string(text, i, kMaxKeyBytes, key, long_key)) return false;
    skip_json_space(text, i);
    if (i >= text.size() || text[i] != ':') return false;
    ++i;
    skip_json_space(text, i);
    const FieldRule* leaf = nullptr;
    std::vector<WantedField> inner;
    // Once a name is in `out`, a repeat of it is skipped, so the first kept value wins. A long key
    // was cut and must not match a rule by its beginning.
    if (!long_key && !out.contains(key)) {
      for (const auto& entry : wanted) {
        if (entry.path == key) {
          leaf = entry.rule;
        } else if (entry.path.size() > key.size() && entry.path.starts_with(key) &&
                   entry.path[key.size()] == '.') {
          // For the key "request", the path "request.url" is passed down as "url". The key "req"
          // does not match, because the path goes on with "u" there, not a dot.
          inner.push_back({entry.path.substr(key.size() + 1), entry.rule});
        }
      }
    }
    // A rule for the member itself goes before rules for members inside it.
    if (leaf != nullptr) {
      Json value;
      if (!keep_field_value(text, i, *leaf, value, kept)) return false;
      out[key] = std::move(value);
    } else if (!inner.empty() && i < text.size() && text[i] == '{') {
      // Each level takes one name off the paths, so the recursion is bounded by the rules and not
      // by how deep the input nests.
      Json member = Json::object();
      if (!pick_object_fields(text, i, inner, member, kept)) return false;
      out[key] = std::move(member);
    } else if (!skip_json_value(text, i)) {
      return false;
    }
    kept += key.size();
    skip_json_space(text, i);
    if (i < text.size() && text[i] == ',') {
      // The loop then demands a quote, so a comma before the closing brace fails.
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') {
      ++i;
      return true;
    }
    return false;
  }
}

}  // namespace

// Keeps the expected closers in a string instead of recursing, so deep nesting does not use up the
// call stack. Inside a container just strings and bracket pairing are checked: [1 2] passes, [1}
// does not. True therefore does not mean valid JSON.
bool skip_json_value(std::string_view text, size_t& i) {
  if (i >= text.size()) return false;
  const char first = text[i];
  if (first == '"') return skip_json_string(text, i);
  if (first != '{' && first != '[') {
    const std::string_view token = json_scalar_at(text, i);
    return !token.empty() && parse_strict_json(token, 1).ok();
  }
  std::string closers;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      if (!skip_json_string(text, i)) return false;
      // Strings are jumped whole, so brackets in their text do not count; `i` is already past the
      // quote.
      continue;
    }
    if (c == '{') closers.push_back('}');
    if (c == '[') closers.push_back(']');
    if (c == '}' || c == ']') {
      if (closers.empty() || closers.back() != c) return false;
      closers.pop_back();
      if (closers.empty()) {
        ++i;
        return true;
      }
    }
    ++i;
  }
  return false;
}

EventFilter::EventFilter(std::vector<MethodRule> rules) : rules_(std::move(rules)) {
  // find() searches by halves and relies on this order. Name each method once: among equal names
  // the sort does not fix which comes first.
  std::sort(rules_.begin(), rules_.end(),
            [](const MethodRule& a, const MethodRule& b) { return a.method < b.method; });
}

// The pointer leads into rules_, so it is good no longer than the filter; null means no rule names
// the method.
const MethodRule* EventFilter::find(std::string_view method) const {
  const auto found = std::lower_bound(
      rules_.begin(), rules_.end(), method,
      [](const MethodRule& rule, std::string_view name) { return rule.method < name; });
  if (found == rules_.end() || found->method != method) return nullptr;
  return &*found;
}

std::optional<Json> pick_fields(std::string_view params, const MethodRule& rule,
                                size_t* kept_bytes) {
  std::vector<WantedField> wanted;
  wanted.reserve(rule.fields.size());
  for (const auto& field : rule.fields) wanted.push_back({field.path, &field});
  // A ruled field the event lacks is simply absent here, not null.
  Json out = Json::object();
  size_t kept = 0;
  size_t i = 0;
  skip_json_space(params, i);
  if (!pick_object_fields(params, i, wanted, out, kept)) return std::nullopt;
  skip_json_space(params, i);
  // Text after the closing brace makes the whole pick fail.
  if (i != params.size()) return std::nullopt;
  if (kept_bytes != nullptr) *kept_bytes = kept;
  return out;
}

// `head` may end anywhere after the method's closing quote. The method must be the first member;
// otherwise, or if the name is cut off, there is no answer.
std::optional<std::string> event_method_of_head(std::string_view head) {
  size_t i = 0;
  skip_json_space(head, i);
  if (i >= head.size() || head[i] != '{') return std::nullopt;
  ++i;
  skip_json_space(head, i);
  constexpr std::string_view kMethod = "\"method\"";
  if (head.substr(i, kMethod.size()) != kMethod) return std::nullopt;
  i += kMethod.size();
  skip_json_space(head, i);
  if (i >= head.size() || head[i] != ':') return std::nullopt;
  ++i;
  skip_json_space(head, i);
  if (i >= head.size() || head[i] != '"') return std::nullopt;
  const size_t start = i + 1;
  for (size_t k = start; k < head.size(); ++k) {
    // An escaped name is refused instead of decoded, so the bytes returned are the name itself.
    if (head[k] == '\\') return std::nullopt;
    if (head[k] == '"') return std::string(head.substr(start, k - start));
  }
  return std::nullopt;
}

std::optional<EventParts> split_event(std::string_view text) {
  EventParts parts;
  bool have_method = false, have_session = false, have_params = false;
  size_t i = 0;
  skip_json_space(text, i);
  if (i >= text.size() || text[i] != '{') return std::nullopt;
  ++i;
  skip_json_space(text, i);
  if (i < text.size() && text[i] == '}') return std::nullopt;
  std::string key;
  while (true) {
    skip_json_space(text, i);
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    bool long_key = false;
    if (!read_json_string(text, i, kMaxKeyBytes, key, long_key)) return std::nullopt;
    skip_json_space(text, i);
    if (i >= text.size() || text[i] != ':') return std::nullopt;
    ++i;
    skip_json_space(text, i);
    if (long_key) {
      if (!skip_json_value(text, i)) return std::nullopt;
    } else if (key == "id") {
      // In the DevTools protocol an id marks the reply to a command, not an event.
      return std::nullopt;
    } else if (key == "method" || key == "sessionId") {
      bool& have = key == "method" ? have_method : have_session;
      std::string& into = key == "method" ? parts.method : parts.session;
      bool over = false;
      // A repeated, non-string or overlong name refuses the event, where pick_object_fields would
      // keep the first or store null.
      if (have || i >= text.size() || text[i] != '"' ||
          !read_json_string(text, i, kMaxNameBytes, into, over) || over)
        return std::nullopt;
      have = true;
    } else if (key == "params") {
      if (have_params) return std::nullopt;
      const size_t start = i;
      if (!skip_json_value(text, i)) return std::nullopt;
      // The raw text is handed on unparsed, for pick_fields to read once the rule is known.
      parts.params = text.substr(start, i - start);
      have_params = true;
    } else if (!skip_json_value(text, i)) {
      return std::nullopt;
    }
    skip_json_space(text, i);
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (i < text.size() && text[i] == '}') {
      ++i;
      break;
    }
    return std::nullopt;
  }
  skip_json_space(text, i);
  // The method is required; sessionId and params may be missing.
  if (i != text.size() || !have_method) return std::nullopt;
  return parts;
}

}  // namespace qm::browser::cdp
