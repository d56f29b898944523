#include "mail/encoded_words.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/unicode.h"
#include "mail/charsets.h"
#include "specials.h"

namespace qm::mail {
// Named: the unity build puts other files' helpers beside these.
namespace rfc2047_reading {

struct Word {
  std::string charset;
  std::string bytes;
  size_t end = 0;  // just after its "?="
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with or without its "=" padding.
std::optional<std::string> base64_bytes(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::optional<std::string> q_bytes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The encoded word that starts at `at` ("=?"), or none.
std::optional<Word> read_word(std::string_view text, size_t at) {
  if (text.compare(at, 2, "=?") != 0) return std::nullopt;
  size_t i = at + 2;
  const size_t charset_start = i;
  while (i < text.size() && text[i] != '?' && !is_space(text[i])) ++i;
  if (i >= text.size() || text[i] != '?' || i == charset_start) return std::nullopt;
  std::string charset(text.substr(charset_start, i - charset_start));
  // RFC 2231 lets a language follow the charset: "utf-8*en".
  if (const size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  ++i;
  if (i + 1 >= text.size() || text[i + 1] != '?') return std::nullopt;
  const char encoding = ascii_lower(text[i]);
  if (encoding != 'b' && encoding != 'q') return std::nullopt;
  i += 2;
  const size_t payload_start = i;
  while (i < text.size() && text[i] != '?' && !is_space(text[i])) ++i;
  if (i + 1 >= text.size() || text[i] != '?' || text[i + 1] != '=') return std::nullopt;
  const std::string_view payload = text.substr(payload_start, i - payload_start);
  auto bytes = encoding == 'b' ? base64_bytes(payload) : q_bytes(payload);
  if (!bytes) return std::nullopt;
  return Word{std::move(charset), std::move(*bytes), i + 2};
}

// Decoded text without control characters; a tab becomes a space.
void append_clean(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t c = unicode::next(text, i);
    if (c == U'\t') {
      out += ' ';
    } else if (!unicode::is_control(c)) {
      out.append(text.substr(start, i - start));
    }
  }
}

// Charsets whose bytes mean something only after what came before them:
// ISO-2022-JP, -KR and -CN, UTF-7 and HZ.
bool is_stateful(std::string_view charset) {
  return (charset.size() >= 8 && ascii_iequals(charset.substr(0, 8), "iso-2022")) ||
         ascii_iequals(charset, "utf-7") || ascii_iequals(charset, "hz-gb-2312") ||
         ascii_iequals(charset, "hz") || ascii_iequals(charset, "csiso2022jp");
}

// A run of encoded words with only white space between them.
struct Run {
  std::vector<Word> words;
  std::vector<std::string_view> raws;  // each word as written

  void flush(std::string& out) {
    size_t i = 0;
    while (i < words.size()) {
      size_t j = i;
      std::string bytes;
      // A stateful charset's word ends in its initial state, so the next
      // word's bytes read after it would open in the middle of a sequence:
      // such words are read one by one.
      const bool alone = is_stateful(words[i].charset);
      while (j < words.size() && ascii_iequals(words[j].charset, words[i].charset) &&
             (j == i || !alone))
        bytes += words[j++].bytes;
      const auto read = decode_charset(bytes, words[i].charset);
      if (read.known) {
        append_clean(out, read.text);
      } else {
        for (size_t k = i; k < j; ++k) out.append(raws[k]);
      }
      i = j;
    }
    words.clear();
    raws.clear();
  }
};

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool holds_word(std::string_view text) {
  for (size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at + 1))
    if (read_word(text, at)) return true;
  return false;
}

// A piece of a phrase between an address header's delimiters.
void append_phrase(std::string& out, std::string_view piece) {
  if (!holds_word(piece)) {
    out.append(piece);
    return;
  }
  const std::string decoded = decode_encoded_words(piece);
  const std::string_view inner = unicode::trim_white_space(decoded);
  bool special = false;
  for (char c : inner) special = special || is_special(c);
  if (!special) {
    out += decoded;
    return;
  }
  const size_t lead = static_cast<size_t>(inner.data() - decoded.data());
  out.append(decoded.substr(0, lead));
  out += quoted(inner);
  out.append(decoded.substr(lead + inner.size()));
}

}  // namespace rfc2047_reading

std::string decode_encoded_words(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  rfc2047_reading::Run run;
  size_t space_start = std::string_view::npos;  // white space after a word
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      if (auto word = rfc2047_reading::read_word(text, i)) {
        const size_t end = word->end;
        run.raws.push_back(text.substr(i, end - i));
        run.words.push_back(std::move(*word));
        space_start = std::string_view::npos;
        i = end;
        continue;
      }
    }
    // Folding (CR LF and a space) between two words counts as white space.
    if (!run.words.empty() && rfc2047_reading::is_space(text[i])) {
      if (space_start == std::string_view::npos) space_start = i;
      ++i;
      continue;
    }
    run.flush(out);
    if (space_start != std::string_view::npos) {
      out.append(text.substr(space_start, i - space_start));
      space_start = std::string_view::npos;
    }
    out += text[i++];
  }
  run.flush(out);
  if (space_start != std::string_view::npos) out.append(text.substr(space_start));
  return out;
}

std::string decode_address_header(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t piece_start = 0;
  size_t i = 0;
  auto end_piece = [&] {
    rfc2047_reading::append_phrase(out, text.substr(piece_start, i - piece_start));
  };
  while (i < text.size()) {
    const char c = text[i];
    // An encoded word is one token of the phrase, whatever it holds: a
    // comma or bracket inside one is text of the name, as mail readers
    // decode it, never a delimiter.
    if (c == '=' && i + 1 < text.size() && text[i + 1] == '?') {
      if (auto word = rfc2047_reading::read_word(text, i)) {
        i = word->end;
        continue;
      }
    }
    if (c == '"') {
      end_piece();
      // A quoted string: its content decoded (mail programs put encoded
      // words there too) and quoted again.
      size_t j = i + 1;
      std::string content;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\' && j + 1 < text.size()) ++j;
        content += text[j++];
      }
      if (j >= text.size()) {
        out.append(text.substr(i));
        return out;
      }
      if (rfc2047_reading::holds_word(content)) {
        out += rfc2047_reading::quoted(decode_encoded_words(content));
      } else {
        out.append(text.substr(i, j + 1 - i));
      }
      i = piece_start = j + 1;
      continue;
    }
    if (c == '(' || c == '<') {
      end_piece();
      // Comments and addresses are kept as written.
      const char close = c == '(' ? ')' : '>';
      size_t depth = 0;
      size_t j = i;
      for (; j < text.size(); ++j) {
        if (text[j] == '\\' && c == '(') {
          ++j;
          continue;
        }
        if (text[j] == c && c == '(') ++depth;
        if (text[j] == close && (c != '(' || --depth == 0)) break;
      }
      j = j < text.size() ? j + 1 : text.size();
      out.append(text.substr(i, j - i));
      i = piece_start = j;
      continue;
    }
    if (c == ',' || c == ';' || c == ':') {
      end_piece();
      out += c;
      piece_start = ++i;
      continue;
    }
    ++i;
  }
  end_piece();
  return out;
}

bool needs_encoded_words(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7F) return true;
  }
  return text.find("=?") != std::string_view::npos;
}

std::string encode_words(std::string_view text) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // "=?UTF-8?B?" and "?=" leave 63 of 75 characters: 60 of base64, 45 bytes.
  constexpr size_t kWordBytes = 45;
  auto encode_piece = [](std::string_view bytes) {
    std::string out = "=?UTF-8?B?";
    for (size_t i = 0; i < bytes.size(); i += 3) {
      const size_t n = std::min<size_t>(3, bytes.size() - i);
      uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
      if (n > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
      if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
      out += kAlphabet[(v >> 18) & 63];
      out += kAlphabet[(v >> 12) & 63];
      out += n > 1 ? kAlphabet[(v >> 6) & 63] : '=';
      out += n > 2 ? kAlphabet[v & 63] : '=';
    }
    return out + "?=";
  };
  // Valid UTF-8 only, so no word ends inside a character.
  const std::string valid = unicode::lossy(text);
  std::string out;
  size_t start = 0;
  size_t i = 0;
  while (i < valid.size()) {
    const size_t before = i;
    unicode::next(valid, i);
    if (i - start > kWordBytes) {
      if (!out.empty()) out += "\r\n ";
      out += encode_piece(std::string_view(valid).substr(start, before - start));
      start = before;
    }
  }
  if (start < valid.size() || out.empty()) {
    if (!out.empty()) out += "\r\n ";
    out += encode_piece(std::string_view(valid).substr(start));
  }
  return out;
}

}  // namespace qm::mail
