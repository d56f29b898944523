/*
 * Writes the outcome of a check as one line of JSON: an accepted document with its kind, size and
 * counts, or a refusal whose key tells a verdict from a failure. Strings go through one escaping
 * function, and absent values are written as null, so the keys of an accepted document are the
 * same each time.
 */
#include "file-guard/verdict.h"

namespace qm::fileguard {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Without the cast, bytes from 0x80 up could be negative and fall under the control-character
    // test. As it is, they are copied through unescaped.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// Starts with a comma, so it must follow an earlier member of the object.
void count(std::string& out, const char* key, const std::optional<uint32_t>& v) {
  out += ",\"";
  out += key;
  out += "\":";
  out += v ? std::to_string(*v) : "null";
}

}  // namespace

std::string write_refusal(const Refusal& refusal) {
  return std::string(refusal.is_verdict() ? "{\"refused\":" : "{\"failed\":") +
         json_string(refusal.sentence) + "}";
}

std::string write_document_verdict(const Checked<Report>& verdict) {
  if (!verdict.ok()) return write_refusal(verdict.error());
  const Report& r = verdict.value();
  std::string out = "{\"accepted\":{\"kind\":" + json_string(doc_kind_word(r.kind)) +
                    ",\"bytes\":" + std::to_string(r.bytes);
  count(out, "pages", r.pages);
  count(out, "width", r.width);
  count(out, "height", r.height);
  count(out, "sheets", r.sheets);
  count(out, "slides", r.slides);
  count(out, "rows", r.rows);
  out += ",\"text\":";
  out += r.text ? json_string(*r.text) : "null";
  out += "}}";
  return out;
}

}  // namespace qm::fileguard
