#include "mail/charsets.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

#include "base/ascii.h"
#include "base/unicode.h"
#include "mail/text.h"

namespace qm::mail {
namespace {

// Charset names are short tokens; anything else is no name ICU should be
// asked to look up.
constexpr size_t kMaxCharsetName = 40;

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == ':' || c == '+';
}

// Every byte ICU cannot read becomes U+FFFD (ICU's own substitute is
// U+001A for some single-byte tables).
void replace_with_fffd(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* error) {
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *error = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, error);
}

struct CloseConverter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> through_icu(std::string_view bytes, const std::string& name) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, CloseConverter> converter(ucnv_open(name.c_str(), &status));
  if (U_FAILURE(status) || !converter) return std::nullopt;
  ucnv_setToUCallBack(converter.get(), replace_with_fffd, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  // ICU counts in 32 bits; a longer text (beyond every reply cap) is read
  // in pieces the converter carries its state across.
  constexpr size_t kPiece = 1 << 24;
  UChar buffer[4096];
  size_t at = 0;
  do {
    const size_t n = std::min(kPiece, bytes.size() - at);
    const char* source = bytes.data() + at;
    const char* limit = source + n;
    at += n;
    const bool flush = at >= bytes.size();
    for (;;) {
      UChar* target = buffer;
      status = U_ZERO_ERROR;
      ucnv_toUnicode(converter.get(), &target, buffer + std::size(buffer), &source, limit, nullptr,
                     flush, &status);
      // No charset of mail text means a C1 control: ICU's tables put one
      // for a byte some charsets leave undefined (0x92 in GB 2312, the
      // holes of windows-1252), which is a byte it could not read.
      for (UChar* c = buffer; c < target; ++c)
        if (*c >= 0x80 && *c <= 0x9F) *c = 0xFFFD;
      icu::UnicodeString(false, buffer, static_cast<int32_t>(target - buffer)).toUTF8String(out);
      if (status == U_BUFFER_OVERFLOW_ERROR) continue;
      if (U_FAILURE(status)) return std::nullopt;
      break;
    }
  } while (at < bytes.size());
  return out;
}

}  // namespace

CharsetText decode_charset(std::string_view bytes, std::string_view charset) {
  const std::string_view name = unicode::trim_white_space(charset);
  bool usable = !name.empty() && name.size() <= kMaxCharsetName;
  for (char c : name) usable = usable && is_name_char(c);
  if (name.empty() || ascii_iequals(name, "utf-8") || ascii_iequals(name, "utf8"))
    return {unicode::lossy(bytes), true};
  // Mail that says US-ASCII yet carries 8-bit bytes was almost always
  // written in UTF-8 by a program that never looked; mail readers read it
  // so when the bytes are valid UTF-8.
  if ((ascii_iequals(name, "us-ascii") || ascii_iequals(name, "ascii")) && unicode::is_valid(bytes))
    return {std::string(bytes), true};
  if (usable) {
    std::string icu_name(name);
    if (ascii_iequals(name, "us-ascii") || ascii_iequals(name, "ascii") ||
        ascii_iequals(name, "iso-8859-1") || ascii_iequals(name, "iso8859-1") ||
        ascii_iequals(name, "latin1"))
      icu_name = "windows-1252";
    if (auto text = through_icu(bytes, icu_name)) return {std::move(*text), true};
  }
  return {unicode::lossy(bytes), false};
}

std::string without_c1_controls(std::string text) {
  size_t at = text.find('\xC2');
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 8);
  size_t from = 0;
  for (; at != std::string::npos; at = text.find('\xC2', at + 1)) {
    const auto next = at + 1 < text.size() ? static_cast<unsigned char>(text[at + 1]) : 0;
    if (next < 0x80 || next > 0x9F) continue;
    out.append(text, from, at - from);
    out += "\xEF\xBF\xBD";
    from = at + 2;
  }
  out.append(text, from, std::string::npos);
  return out;
}

// Named: the unity build puts other files' helpers beside these.
namespace rfc2231_reading {

// RFC 2231 splits a long parameter into numbered pieces; a charset name
// needs few, and more are not read.
constexpr size_t kMaxParameterPieces = 16;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An extended value (`charset'language'text`): the text after the second
// quote, percent escapes decoded.
std::string extended_value(std::string_view text) {
  const size_t first = text.find('\'');
  const size_t second = first == std::string_view::npos ? first : text.find('\'', first + 1);
  if (second != std::string_view::npos) text.remove_prefix(second + 1);
  return percent_decoded(text);
}

// What a `charset*N` name numbers, and whether it is extended: "charset*0*"
// is piece 0, extended.
std::optional<std::pair<size_t, bool>> piece_number(std::string_view name) {
  bool extended = false;
  if (!name.empty() && name.back() == '*') {
    extended = true;
    name.remove_suffix(1);
  }
  if (name.empty() || name.size() > 3) return std::nullopt;
  size_t n = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<size_t>(c - '0');
  }
  return std::make_pair(n, extended);
}

}  // namespace rfc2231_reading

std::optional<std::string> content_type_charset(std::string_view value) {
  using namespace rfc2231_reading;
  std::optional<std::string> plain;
  std::optional<std::string> extended;
  std::array<std::optional<std::pair<std::string, bool>>, kMaxParameterPieces> pieces;
  // Parameters after the type: `; name=token` or `; name="quoted"`.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t name_start = i;
    while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
    const std::string_view name =
        unicode::trim_white_space(value.substr(name_start, i - name_start));
    if (i >= value.size() || value[i] == ';') continue;
    ++i;  // "="
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    std::string parameter;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        parameter += value[i++];
      }
      if (i < value.size()) ++i;
      while (i < value.size() && value[i] != ';') ++i;
    } else {
      const size_t start = i;
      while (i < value.size() && value[i] != ';') ++i;
      parameter = std::string(unicode::trim_white_space(value.substr(start, i - start)));
    }
    if (name.size() < 7 || !ascii_iequals(name.substr(0, 7), "charset")) continue;
    const std::string_view rest = name.substr(7);
    if (rest.empty()) {
      if (!plain) plain = std::move(parameter);
    } else if (rest == "*") {
      if (!extended) extended = extended_value(parameter);
    } else if (rest.front() == '*') {
      const auto number = piece_number(rest.substr(1));
      if (number && number->first < pieces.size() && !pieces[number->first])
        pieces[number->first] = std::make_pair(std::move(parameter), number->second);
    }
  }
  // The plain parameter, as most readers take it when a message carries
  // both; else the extended one; else the numbered pieces in order, up to
  // the first missing one.
  if (plain) return plain;
  if (extended) return extended;
  if (!pieces[0]) return std::nullopt;
  std::string joined;
  for (size_t n = 0; n < pieces.size() && pieces[n]; ++n) {
    const auto& [text, is_extended] = *pieces[n];
    if (!is_extended) {
      joined += text;
    } else {
      joined += n == 0 ? extended_value(text) : percent_decoded(text);
    }
  }
  return joined;
}

std::string unknown_charset_note(std::string_view charset) {
  return "[this text is marked as written in the character set \"" +
         truncate_chars(clean_field(charset), kMaxCharsetName) +
         "\", which Quenmoor cannot read, so it is shown as UTF-8 and some characters may be "
         "wrong]";
}

}  // namespace qm::mail
