/*
 * Creates, parses and prints 16-byte UUIDs. parse accepts only the 36-character hyphenated form;
 * parse_any reduces the other spellings to that form and hands over to it, so the digits are
 * checked in one place. read_uuid wraps parse_any and builds the error message only on failure.
 */
#include "base/uuid.h"

#include "base/ascii.h"
#include "base/quote.h"
#include "base/random.h"

namespace qm {
namespace {

bool is_hyphen_position(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
  std::array<uint8_t, 16> bytes;
  fill_random(bytes);
  // Sets the version nibble to 4 (random) and, in byte 8, the top two bits to binary 10, the
  // standard variant. The other 122 bits stay random.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  size_t nibble = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_digit_value(text[i]);
    if (v < 0) return std::nullopt;
    // Even nibbles fill the high half of a byte and odd ones the low half: "4f" gives 0x40, then
    // 0x4f.
    bytes[nibble / 2] = static_cast<uint8_t>(bytes[nibble / 2] | (nibble % 2 ? v : v << 4));
    ++nibble;
  }
  return Uuid(bytes);
}

std::optional<Uuid> Uuid::parse_any(std::string_view text) {
  // The lengths are exact, so wrappers do not combine: a urn prefix before braces, or braces
  // around 32 plain digits, is refused.
  if (text.size() == 45 && ascii_iequals(text.substr(0, 9), "urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 32) return parse(text);
  std::string hyphenated;
  hyphenated.reserve(36);
  for (size_t i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) hyphenated.push_back('-');
    hyphenated.push_back(text[i]);
  }
  return parse(hyphenated);
}

Result<Uuid, std::string> read_uuid(std::string_view text) {
  if (auto id = Uuid::parse_any(text)) return *id;
  return Err(uuid_parse_error(text));
}

std::string uuid_parse_error(std::string_view text) {
  return "invalid UUID: " + quote_for_message(text) +
         " is not 32 hexadecimal digits (hyphenated, plain, in braces or as a urn:uuid: name)";
}

std::string Uuid::text() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes_[i] >> 4]);
    out.push_back(kDigits[bytes_[i] & 15]);
  }
  return out;
}

bool Uuid::is_nil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace qm
