// The host parser: IPv6 in brackets, opaque hosts of non-special schemes,
// and domains through IDNA (UTS #46 as the URL Standard configures it) with
// the IPv4 forms browsers accept (hex, octal, fewer than four parts).
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/url.h"
#include "url_encoding.h"

namespace qm::url {
namespace {

// Bytes that make an opaque host invalid. '%' is not among them, so an opaque host may carry
// percent escapes; is_forbidden_domain adds it for domains, which are checked after decoding.
bool is_forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(unsigned char c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Always returns at least one part, so callers may use back() without a check. Empty parts are
// kept: "a." gives "a" and "", and the empty string gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One IPv4 part in decimal, octal ("0" prefix) or hex ("0x" prefix); values
// beyond 2^32 saturate, which every caller refuses.
std::optional<uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  // Only a bare "0x" gets here, and it counts as zero. A lone "0" is too short for either prefix
  // and is read as decimal.
  if (input.empty()) return 0;
  uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // Clamping on each digit keeps the next multiplication within 64 bits however long the input
    // is. The cap of 2^40 still lies above the largest limit parse_ipv4 allows, 2^32, so a clamped
    // value cannot pass as an address.
    if (value > (uint64_t{1} << 40)) value = uint64_t{1} << 40;
  }
  return value;
}

// Decides whether a domain must be read as an IPv4 address. One trailing dot is ignored, so
// "1.2.3.4." counts as well.
bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where ipv4_number refuses them: "a.09" is not valid octal, but
  // it still goes to parse_ipv4 and is rejected there instead of passing as a domain name.
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part fills all the bytes that the earlier parts leave over. "127.1" has two numbers,
  // so the last may go up to 2^24 - 1, and the result is (127 << 24) + 1, or 127.0.0.1. Four parts
  // give a limit of 256.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
         "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the text between the brackets into eight 16-bit pieces. piece is the next slot to fill,
// and compress is the slot just after the "::", or -1 while none has been seen. Pieces after the
// "::" are first stored directly behind it and moved to the end once the total is known.
std::optional<std::array<uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  // As unsigned bytes: a signed 0xFF would read as the end sentinel.
  const auto at = [&](size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // Advancing piece leaves one zero slot for the "::", which therefore stands for at least one
    // zero piece.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // Keeps every later write to address in bounds, since piece may already be 8 after eight
    // groups or a "::" in last place.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      // A second "::" would make the number of zeros on each side ambiguous.
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    // Takes at most four digits. A fifth is left unread and fails the separator check below, so
    // "12345" is refused.
    while (length < 4 && at(p) != -1 && hex_digit(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + hex_digit(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex belong to a decimal octet, so they are read again. The dotted
      // part fills two pieces and must start at slot 6 or earlier.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            // An octet that starts with 0 may have no further digits, so "0" is accepted and "01"
            // is not; unlike in parse_ipv4, there is no octal here.
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two octets share a piece, the first ending up in the high byte: 192 then 168 gives
        // 0xC0A8. piece moves on after the second and the fourth octet.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1:", has no group after it.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces after the "::" to the end, last one first, leaving zeros in the gap. For
    // "1::2", compress is 2 and piece is 3, so one swap exchanges slots 2 and 7 and gives
    // 1:0:0:0:0:0:0:2.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialise_ipv6(const std::array<uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int best_start = -1;
  // Starting at 1 keeps a lone zero piece from being compressed, and the strict comparison below
  // lets the first of two equally long runs win.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      // The piece before the run has already written its colon, so one more completes the "::";
      // only a run at the start needs both. 2001:db8:0:0:1:0:0:1 becomes "[2001:db8::1:0:0:1]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  out += "]";
  return out;
}

// UTF-8 decoding that replaces invalid sequences with U+FFFD, re-encoded.
std::string utf8_decode_without_bom(std::string_view bytes) {
  std::string out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int32_t>(bytes.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // U8_NEXT reports an ill-formed sequence as a negative value, which U8_APPEND_UNSAFE must not
    // be given.
    if (c < 0) c = 0xFFFD;
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(reinterpret_cast<const char*>(buf), len);
  }
  return out;
}

const UIDNA* uts46() {
  // Opened once, on first use, and shared from then on. If opening fails, the null is kept too,
  // and domain_to_ascii then refuses every non-ASCII domain.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                               UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                           &status);
  }();
  return idna;
}

// The IDNA mapping changes of Unicode 15.1 and 16.0 that the installed ICU
// (Unicode 15.0) predates, applied before it maps the rest.
std::string apply_newer_idna_mappings(std::string_view domain) {
  std::string out;
  int32_t i = 0;
  const auto* s = reinterpret_cast<const uint8_t*>(domain.data());
  const auto n = static_cast<int32_t>(domain.size());
  while (i < n) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    UChar32 mapped = c;
    if (c == 0x180E || (c >= 0x206A && c <= 0x206F)) continue;  // now ignored
    if (c == 0x1E9E) mapped = 0x00DF;                           // capital sharp s
    if (c == 0x04C0) mapped = 0x04CF;                           // Cyrillic palochka
    if (c == 0x2183) mapped = 0x2184;                           // reversed C
    if (c == 0x2F868) mapped = 0x36FC;                          // CJK compatibility
    // Unmapped characters are copied as their source bytes, so a negative c from an ill-formed
    // sequence never reaches the encoder below.
    if (mapped == c) {
      out.append(domain.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    uint8_t buf[4];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, mapped);
    out.append(reinterpret_cast<const char*>(buf), len);
  }
  return out;
}

std::optional<std::string> domain_to_ascii(const std::string& input) {
  // An ASCII domain maps to its lower case; labels already in punycode are
  // taken as they stand.
  bool plain = true;
  for (unsigned char c : input) plain = plain && c < 0x80;
  if (plain) {
    std::string lower = input;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.empty()) return std::nullopt;
    return lower;
  }
  const std::string domain = apply_newer_idna_mappings(input);
  const UIDNA* idna = uts46();
  if (idna == nullptr) return std::nullopt;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t len =
      uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                             static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU returns the needed length on overflow. The second call then has no room for a
    // terminating NUL, which ICU reports as a warning rather than a failure.
    out.assign(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                 out.data(), static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // The URL Standard checks neither hyphens nor DNS lengths.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~kIgnored) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(len));
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// Returns the host in its serialised form, or nullopt if it is invalid. An empty opaque host is
// accepted and stays empty, while an empty domain is refused by domain_to_ascii.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialise_ipv6(*address);
  }
  if (is_opaque) {
    std::string out;
    for (unsigned char c : input) {
      if (is_forbidden_host(c)) return std::nullopt;
      detail::append_encoded(out, c, detail::EncodeSet::c0_control);
    }
    return out;
  }
  // Decoding comes before the checks so that escapes cannot hide a delimiter: "a%2Fb" becomes
  // "a/b" and is refused as a forbidden domain.
  const std::string domain = utf8_decode_without_bom(detail::percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (is_forbidden_domain(c)) return std::nullopt;
  }
  // Once the last label looks numeric there is no falling back to a name: "1.2.3.4.5" is an error,
  // not a domain.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace qm::url
