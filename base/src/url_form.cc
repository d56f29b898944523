/*
 * Converts between lists of name/value pairs and the "a=1&b=2" text of HTML forms. Encoding
 * escapes each name and value before joining them, so a literal '&' or '=' in the data cannot be
 * taken for a separator. Decoding splits on the separators first and unescapes the pieces
 * afterwards, for the same reason.
 */
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "base/url.h"
#include "url_encoding.h"

namespace qm::url {

namespace {

bool form_safe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
         c == '-' || c == '.' || c == '_';
}

std::string form_component_decode(std::string_view raw) {
  std::string spaced(raw);
  // This has to come before percent-decoding: "%2B" stands for a real plus sign, which would
  // otherwise turn into a space.
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return unicode::lossy(detail::percent_decode(spaced));
}

}  // namespace

std::string form_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (form_safe(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // The '=' is written even for an empty pair, so out is non-empty after the first one.
    if (!out.empty()) out.push_back('&');
    out += form_encode_component(name);
    out.push_back('=');
    out += form_encode_component(value);
  }
  return out;
}

FormPairs form_decode(std::string_view input) {
  FormPairs out;
  while (!input.empty()) {
    const size_t amp = input.find('&');
    const std::string_view piece = input.substr(0, amp);
    input.remove_prefix(amp == std::string_view::npos ? input.size() : amp + 1);
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view name = piece.substr(0, eq);
    // Only the first '=' splits: "a=b=c" gives the value "b=c", and a bare "a" gets an empty
    // value.
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(form_component_decode(name), form_component_decode(value));
  }
  return out;
}

}  // namespace qm::url
