/*
 * Parses a JSON object in one forward pass, accepting less than full JSON. The position p_ only
 * moves towards end_, and the parsing methods return false at the first thing they do not take,
 * such as a fraction, an exponent, a surrogate escape or a repeated key. False therefore does not
 * prove the text is invalid JSON. read_flat_object is the whole path: object_members reads the top
 * level into a FlatObject, value and its helpers build what is nested, and nothing but whitespace
 * may follow.
 */
#include "flat_json.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unicode.h"

namespace qm::store {
namespace {

// Bounds the recursion between value, object and array, and so the stack used. The top object
// counts as 1 and a container directly in it as 2, so 63 more levels fit inside the top one.
constexpr int kMaxDepth = 64;

}  // namespace

// Keeps pointers into the text without copying it, so the text must outlive the reader.
FlatReader::FlatReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

bool FlatReader::at_end() {
  skip_space();
  return p_ == end_;
}

// Unlike at_end, this neither skips nor accepts trailing whitespace.
bool FlatReader::at_exact_end() const { return p_ == end_; }

// Reads the top-level object into out, keeping members in text order. On false, out may hold the
// members read so far and the position is somewhere inside the text, so both should be dropped.
bool FlatReader::object_members(FlatObject& out) {
  skip_space();
  if (!take('{')) return false;
  skip_space();
  if (take('}')) return true;
  while (true) {
    FlatObject::Member m;
    if (!string(m.key)) return false;
    // Refuses a repeated key instead of choosing one of its values. The search is linear, which
    // suits objects with few members.
    if (out.find(m.key) != nullptr) return false;
    skip_space();
    if (!take(':')) return false;
    if (!value(m.value, 1)) return false;
    out.members.push_back(std::move(m));
    skip_space();
    if (take('}')) return true;
    if (!take(',')) return false;
    // Another key must follow a comma, so {"a":1,} fails when string() finds no quote.
    skip_space();
  }
}

void FlatReader::skip_space() {
  while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}
bool FlatReader::take(char c) {
  if (p_ == end_ || *p_ != c) return false;
  ++p_;
  return true;
}
bool FlatReader::literal(std::string_view word) {
  // The length is compared first, so the view does not reach past the end.
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
    return false;
  p_ += word.size();
  return true;
}

// Matches a comma, the quoted name and a colon with no whitespace between them. For "id" that is
// the 6 bytes ,"id": and hence n + 4. On a mismatch the position stays put, so the caller can try
// another name.
bool FlatReader::next_member(std::string_view name) {
  const size_t n = name.size();
  // Checked before any byte is read, so that nothing past the end is.
  if (static_cast<size_t>(end_ - p_) < n + 4) return false;
  if (p_[0] != ',' || p_[1] != '"' || std::string_view(p_ + 2, n) != name || p_[n + 2] != '"' ||
      p_[n + 3] != ':')
    return false;
  p_ += n + 4;
  return true;
}

// Chooses the parser by the first byte. Anything unrecognised goes to number, which refuses what
// is not an integer.
bool FlatReader::value(Json& out, int depth) {
  skip_space();
  if (p_ == end_) return false;
  switch (*p_) {
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = Json(std::move(s));
      return true;
    }
    case '{':
      return object(out, depth + 1);
    case '[':
      return array(out, depth + 1);
    case 't':
      if (!literal("true")) return false;
      out = Json(true);
      return true;
    case 'f':
      if (!literal("false")) return false;
      out = Json(false);
      return true;
    case 'n':
      if (!literal("null")) return false;
      out = Json(nullptr);
      return true;
    default:
      return number(out);
  }
}

bool FlatReader::object(Json& out, int depth) {
  if (depth > kMaxDepth) return false;
  ++p_;  // '{'
  out = Json::object();
  skip_space();
  if (take('}')) return true;
  auto& map = out.get_ref<Json::object_t&>();
  while (true) {
    std::string key;
    if (!string(key)) return false;
    skip_space();
    if (!take(':')) return false;
    Json v;
    if (!value(v, depth)) return false;
    // emplace does not insert when the key is already there, which is how duplicates are caught at
    // nested levels.
    if (!map.emplace(std::move(key), std::move(v)).second) return false;
    skip_space();
    if (take('}')) return true;
    if (!take(',')) return false;
    skip_space();
  }
}

bool FlatReader::array(Json& out, int depth) {
  if (depth > kMaxDepth) return false;
  ++p_;  // '['
  out = Json::array();
  skip_space();
  if (take(']')) return true;
  auto& items = out.get_ref<Json::array_t&>();
  while (true) {
    // The element is added first and filled in place, saving a move. In [1,] the second value()
    // meets the bracket and fails, so a trailing comma is refused.
    items.emplace_back();
    if (!value(items.back(), depth)) return false;
    skip_space();
    if (take(']')) return true;
    if (!take(',')) return false;
  }
}

// Reads an unsigned integer and sets out only on success.
bool FlatReader::digits(uint64_t& out) {
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
  // JSON allows no leading zeros: "0" passes and "07" does not.
  if (*p_ == '0' && p_ + 1 != end_ && p_[1] >= '0' && p_[1] <= '9') return false;
  uint64_t v = 0;
  while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
    const auto digit = static_cast<uint64_t>(*p_ - '0');
    // Tests for overflow before multiplying. The largest value is 18446744073709551615: with v at
    // 1844674407370955161 a next digit 5 still fits, while 6 is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
    ++p_;
  }
  // Without this, 1.5 would be taken as 1 with the rest left over; a fraction or exponent makes
  // the whole number fail.
  if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  out = v;
  return true;
}

bool FlatReader::unsigned_integer(uint64_t& out) { return digits(out); }

bool FlatReader::number(Json& out) {
  const bool negative = take('-');
  uint64_t v = 0;
  if (!digits(v)) return false;
  if (!negative) {
    out = Json(v);
    return true;
  }
  // As the strict reader: a negative integer is a signed one, "-0" too.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return false;
  // The magnitude 9223372036854775808 is one more than int64_t can hold, so the minimum is given
  // directly instead of by negation.
  out = Json(v == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                 ? std::numeric_limits<int64_t>::min()
                 : -static_cast<int64_t>(v));
  return true;
}

int FlatReader::hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One well-formed UTF-8 sequence beginning at p_ (its lead byte >= 0x80).
bool FlatReader::utf8_sequence(std::string& out) {
  const size_t n = unicode::sequence_length(std::string_view(p_, end_ - p_), 0);
  if (n == 0) return false;
  out.append(p_, n);
  p_ += n;
  return true;
}

// Appends the decoded string to out without clearing it. Plain stretches are copied whole, and the
// loop restarts after each escape or non-ASCII sequence.
bool FlatReader::string(std::string& out) {
  if (!take('"')) return false;
  while (true) {
    // The plain run up to the next quote, escape, control or non-ASCII byte,
    // sixteen bytes at a time: as signed bytes, both control and
    // non-ASCII bytes are below 0x20.
    const char* run = p_;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'),
                  space = _mm_set1_epi8(0x20);
    // A load takes sixteen bytes, so it runs only while that many remain.
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      const __m128i stop =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmplt_epi8(v, space));
      const int mask = _mm_movemask_epi8(stop);
      if (mask != 0) {
        // Bit i of the mask stands for byte i, so the lowest set bit is the first stop: for abc"
        // the mask has bit 3 set and p_ moves by 3.
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    // Finishes the last bytes, or does all the scanning without SSE2. After a stop found above, it
    // ends at once.
    while (p_ != end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++p_;
    }
    out.append(run, static_cast<size_t>(p_ - run));
    // The text ran out before a closing quote.
    if (p_ == end_) return false;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return false;
    if (c >= 0x80) {
      if (!utf8_sequence(out)) return false;
      continue;
    }
    // An escape.
    ++p_;
    if (p_ == end_) return false;
    const char e = *p_++;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        if (end_ - p_ < 4) return false;
        int cp = 0;
        for (int i = 0; i < 4; ++i) {
          const int h = hex(p_[i]);
          if (h < 0) return false;
          cp = cp * 16 + h;
        }
        p_ += 4;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;  // pairs are the strict reader's
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      default:
        return false;
    }
  }
}

// Returns none unless the whole text is one object the reader accepts, so a caller does not see a
// partial result.
std::optional<FlatObject> read_flat_object(std::string_view text) {
  FlatObject out;
  out.members.reserve(8);
  FlatReader reader(text);
  if (!reader.object_members(out) || !reader.at_end()) return std::nullopt;
  return out;
}

}  // namespace qm::store
