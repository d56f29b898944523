/*
 * Turns the raw text of a mail message into a tree of JSON parts. Each part takes the same path:
 * its headers are split from its body and its media type is read. A multipart body is then cut at
 * its boundary and an embedded message is decoded, and both go through the same steps again, while
 * any other body is decoded and becomes a leaf. Malformed input is not refused; what cannot be
 * parsed is kept as text or passed over. Besides the returned JSON, the one output is the caller's
 * map, which receives the decoded bytes of leaves that have a file name.
 */
#include "fake_google/gmail_form.h"

#include <map>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "fake_google/fake_google.h"

namespace qm::testing {
// Named, not anonymous: the unity build puts this file beside the fake's.
namespace gmail_form_parts {

struct Header {
  std::string name, value;
};

// The headers are copies, but `body` is a view into the text that was split, so a Section must not
// outlive that text.
struct Section {
  std::vector<Header> headers;
  std::string_view body;
};

// Headers up to the first empty line, folded lines joined (the CR LF
// dropped, the white space kept); LF alone also ends a line.
Section split_section(std::string_view text) {
  Section out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Kept before `at` moves on, because a line that turns out to be body text has to be given
    // back from its first character.
    const size_t line_start = at;
    at = end + 1;
    if (line.empty()) break;
    // An mbox "From " line before the headers is no part of the message.
    if (line_start == 0 && line.rfind("From ", 0) == 0) continue;
    if (line[0] == ' ' || line[0] == '\t') {
      // A folded line continues the header before it; one with no header
      // before it is dropped.
      if (!out.headers.empty()) out.headers.back().value += line;
      continue;
    }
    const size_t colon = line.find(':');
    // A line that is no header, with no empty line before it: the body
    // begins there, as mail readers take it.
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      out.body = text.substr(line_start);
      return out;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    out.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  // When the last line has no line break, `at` ends one past the size, where substr would throw;
  // the check gives an empty body instead.
  out.body = at < text.size() ? text.substr(at) : std::string_view();
  return out;
}

// The first match wins when a name is repeated. An absent header and an empty one both give "", so
// callers cannot tell them apart.
std::string header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (ascii_iequals(h.name, name)) return h.value;
  return "";
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return std::string(text);
}

// A parameter of a Content-Type or Content-Disposition value, as written.
std::string plain_parameter(std::string_view value, std::string_view name) {
  // The search starts at the first semicolon, so the main value is never taken for a parameter:
  // from `text/plain; name="a.txt"` the first item examined is ` name="a.txt"`, which gives a.txt.
  size_t at = value.find(';');
  while (at != std::string_view::npos) {
    const size_t next = value.find(';', at + 1);
    std::string_view item = value.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    const size_t eq = item.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trimmed(item.substr(0, eq)), name)) {
      std::string v = trimmed(item.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    at = next;
  }
  return "";
}

std::string media_type(const std::vector<Header>& headers, std::string_view fallback) {
  std::string type = header(headers, "Content-Type");
  // Without a semicolon find gives npos and substr keeps the whole value. The result is lowered
  // because part_json compares types by exact text.
  type = trimmed(type.substr(0, type.find(';')));
  return type.empty() ? std::string(fallback) : lowered(type);
}

int hex(char c);

// RFC 2231's extended value: "charset'language'" dropped, %XX decoded.
std::string extended(std::string_view text, bool with_prefix) {
  // For "UTF-8''a%20b" the quotes stand at 5 and 6, so seven characters go and "a b" results. The
  // charset is dropped, not applied: the bytes stay in whatever encoding they had.
  if (with_prefix) {
    const size_t first = text.find('\'');
    const size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
    if (second != std::string_view::npos) text.remove_prefix(second + 1);
  }
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A parameter in any of its forms: plain, RFC 2231 extended ("name*="),
// or in numbered pieces ("name*0=", "name*1*=").
std::string parameter(std::string_view value, std::string_view name) {
  const std::string key(name);
  if (std::string plain = plain_parameter(value, key); !plain.empty()) return plain;
  if (std::string whole = plain_parameter(value, key + "*"); !whole.empty())
    return extended(whole, true);
  std::string joined;
  // Pieces are joined in the order of their numbers, wherever they stand in the value, up to the
  // first missing or empty one: "name*1=port; name*0=re" gives "report".
  for (int n = 0; n < 64; ++n) {
    const std::string piece = key + "*" + std::to_string(n);
    if (std::string text = plain_parameter(value, piece); !text.empty()) {
      joined += text;
    } else if (std::string coded = plain_parameter(value, piece + "*"); !coded.empty()) {
      // Only piece 0 carries the charset and language prefix; looking for it in later pieces could
      // cut away text that merely holds two quotes.
      joined += extended(coded, n == 0);
    } else {
      break;
    }
  }
  return joined;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string base64_bytes(std::string_view text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = kAlphabet.find(c);
    // Line breaks and "=" padding are not in the alphabet and are skipped here, so wrapped text
    // needs no cleaning first.
    if (v == std::string::npos) continue;
    // Older bits fall off the top of `acc` harmlessly, as fewer than eight are ever pending.
    // "TQ==" gives 19 and 16, so acc is 1232 with 12 bits; shifted right by 4 that is 77, "M", and
    // the 4 bits left over are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string quoted_printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && (text[i + 1] == '\n' || text[i + 1] == '\r')) {
      // A soft line break vanishes from the output. With the loop's own step, "=" CR LF skips
      // three characters, and "=" with a lone CR or LF two.
      i += text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n' ? 2 : 1;
      continue;
    }
    if (i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
      continue;
    }
    // An "=" that starts neither a soft break nor two hex digits stays as it is.
    out += '=';
  }
  return out;
}

// The parts between "--boundary" lines; the preamble and epilogue dropped.
std::vector<std::string_view> split_multipart(std::string_view body, const std::string& boundary) {
  std::vector<std::string_view> parts;
  const std::string delimiter = "--" + boundary;
  size_t at = 0;
  std::optional<size_t> open;
  while (at <= body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The whole line must match, so a nested boundary that merely begins with this one does not
    // end the part.
    const bool closing = line == delimiter + "--";
    if (line == delimiter || closing) {
      if (open) {
        // In "--b\r\nA\r\n--b--" the part opens at 5 and the closing line starts at 8; stepping
        // back over LF and CR leaves 6, so the part is "A". The `stop > *open` tests keep an empty
        // part from reaching back into the delimiter line before it.
        size_t stop = at;
        // The line break before the delimiter belongs to it.
        if (stop > *open && body[stop - 1] == '\n') --stop;
        if (stop > *open && body[stop - 1] == '\r') --stop;
        parts.push_back(body.substr(*open, stop - *open));
      }
      open = end + 1 <= body.size() ? end + 1 : body.size();
      if (closing) return parts;
    }
    at = end + 1;
  }
  // Without a closing delimiter, the last part runs to the end of the body.
  if (open && *open < body.size()) parts.push_back(body.substr(*open));
  return parts;
}

Json headers_json(const std::vector<Header>& headers) {
  Json out = Json::array();
  for (const auto& h : headers) out.push_back({{"name", h.name}, {"value", h.value}});
  return out;
}

// Builds one part and, through recursion, everything below it. `default_type` applies when the
// part names no type, and `held` may be null.
Json part_json(std::string_view text, const std::string& part_id, std::string_view default_type,
               int depth, std::map<std::string, std::string>* held) {
  const Section section = split_section(text);
  const std::string type = media_type(section.headers, default_type);
  std::string filename = parameter(header(section.headers, "Content-Disposition"), "filename");
  if (filename.empty()) filename = parameter(header(section.headers, "Content-Type"), "name");
  Json part = {{"partId", part_id},
               {"mimeType", type},
               {"filename", filename},
               {"headers", headers_json(section.headers)}};
  // The top part's id is empty, so its children are "0", "1" and so on; the children of "1" are
  // "1.0", "1.1".
  auto child_id = [&](size_t i) {
    return part_id.empty() ? std::to_string(i) : part_id + "." + std::to_string(i);
  };
  // Past the depth limit a multipart is treated as a leaf, which bounds the recursion on deeply
  // nested input.
  if (depth < 40 && type.rfind("multipart/", 0) == 0) {
    const std::string boundary = parameter(header(section.headers, "Content-Type"), "boundary");
    Json parts = Json::array();
    const auto pieces = split_multipart(section.body, boundary);
    const std::string_view inner_default =
        type == "multipart/digest" ? "message/rfc822" : "text/plain";
    for (size_t i = 0; i < pieces.size(); ++i)
      parts.push_back(part_json(pieces[i], child_id(i), inner_default, depth + 1, held));
    part["body"] = {{"size", 0}};
    part["parts"] = parts;
    return part;
  }
  const std::string encoding =
      lowered(trimmed(header(section.headers, "Content-Transfer-Encoding")));
  // Encodings other than the two below leave the body unchanged. The sizes reported from here on
  // count decoded bytes.
  std::string bytes(section.body);
  if (encoding == "base64") bytes = base64_bytes(bytes);
  if (encoding == "quoted-printable") bytes = quoted_printable(bytes);
  if (depth < 40 && type == "message/rfc822") {
    part["body"] = {{"attachmentId", "att-" + (part_id.empty() ? "top" : part_id)},
                    {"size", bytes.size()}};
    // The inner message is parsed from the decoded `bytes`, which live until this call returns,
    // and takes the id of a first child.
    Json inner = part_json(bytes, child_id(0), "text/plain", depth + 1, held);
    part["parts"] = Json::array({inner});
    return part;
  }
  if (!filename.empty()) {
    part["body"] = {{"attachmentId", "att-" + part_id}, {"size", bytes.size()}};
    // The key equals the attachmentId in the JSON, so the bytes can be found again from the reply.
    if (held) (*held)["att-" + part_id] = bytes;
  } else {
    part["body"] = {{"size", bytes.size()}, {"data", FakeGoogle::base64url(bytes)}};
  }
  return part;
}

}  // namespace gmail_form_parts

// `sizeEstimate` is the length of the raw message, before any decoding, and the snippet is always
// empty.
Json gmail_full_form(const std::string& id, std::string_view raw,
                     std::map<std::string, std::string>* held_apart) {
  return Json{{"id", id},
              {"snippet", ""},
              {"payload", gmail_form_parts::part_json(raw, "", "text/plain", 0, held_apart)},
              {"sizeEstimate", raw.size()}};
}

}  // namespace qm::testing
