#include "core/json_writer.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/unicode.h"

namespace qm::core {
namespace {

// Weight of one byte of a string as it stands escaped in JSON text.
inline uint64_t escaped_byte_weight(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      break;
  }
  if (c < 0x20) return 6;
  if (c < 0x80) return 1;
  if (c >= 0xC0) return 3;
  return 0;
}

// How many of the eight bytes at `i`, from the first, are ASCII that JSON
// keeps as it is (no control character, quote or backslash), each of
// weight 1: 8 when all are.
size_t plain_json_prefix(std::string_view text, size_t i) {
  uint64_t word;
  std::memcpy(&word, text.data() + i, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  // A byte's high bit is set in `below_space` when the byte is under 0x20,
  // in `quote` and `backslash` when it is that character, and in `word`
  // when it is not ASCII. A borrow may also set the bit of a byte above
  // one found, never below the first: the lowest bit set is exact.
  const uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const uint64_t q = word ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = word ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  const uint64_t found = (word | below_space | quote | backslash) & kHigh;
  if (found == 0) return 8;
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(found)) / 8;
  } else {
    return 0;
  }
}

void weigh_value(const Json& value, uint64_t& weight) {
  switch (value.type()) {
    case Json::value_t::object: {
      weight += 2;  // {}
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) weight += 1;
        first = false;
        weight += json_string_weight(it.key()) + 1;
        weigh_value(it.value(), weight);
      }
      return;
    }
    case Json::value_t::array: {
      weight += 2;
      bool first = true;
      for (const auto& element : value) {
        if (!first) weight += 1;
        first = false;
        weigh_value(element, weight);
      }
      return;
    }
    case Json::value_t::string:
      weight += json_string_weight(value.get_ref<const std::string&>());
      return;
    case Json::value_t::null:
      weight += 4;
      return;
    case Json::value_t::boolean:
      weight += value.get<bool>() ? 4 : 5;
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[32];
      auto res = value.is_number_unsigned()
                     ? std::to_chars(buf, buf + sizeof buf, value.get<uint64_t>())
                     : std::to_chars(buf, buf + sizeof buf, value.get<int64_t>());
      weight += static_cast<uint64_t>(res.ptr - buf);
      return;
    }
    default:
      weight += value.dump().size();
      return;
  }
}

}  // namespace

void JsonTextWriter::string(std::string_view text) {
  out_.append(Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace));
}

void JsonTextWriter::value(const Json& value) { out_.append(to_json_text(value)); }

void JsonWeightCounter::raw(std::string_view text) { weight_ += text_weight(text); }
void JsonWeightCounter::string(std::string_view text) { weight_ += json_string_weight(text); }
void JsonWeightCounter::value(const Json& value) { weigh_value(value, weight_); }

uint64_t text_weight(std::string_view text) {
  uint64_t weight = 0;
  for (unsigned char c : text) {
    if (c < 0x80)
      weight += 1;
    else if (c >= 0xC0)
      weight += 3;
  }
  return weight;
}

uint64_t json_string_weight(std::string_view text) {
  uint64_t weight = 2;
  for (unsigned char c : text) weight += escaped_byte_weight(c);
  return weight;
}

uint64_t json_value_weight(const Json& value) {
  uint64_t weight = 0;
  weigh_value(value, weight);
  return weight;
}

uint64_t weight_to_tokens(uint64_t weight) { return weight / 3 + (weight % 3 != 0 ? 1 : 0); }
uint64_t estimate_tokens(std::string_view text) { return weight_to_tokens(text_weight(text)); }
uint64_t estimate_value_tokens(const Json& value) {
  return weight_to_tokens(json_value_weight(value));
}

size_t json_budget_cut(std::string_view text, uint64_t token_budget) {
  const uint64_t limit = token_budget > std::numeric_limits<uint64_t>::max() / 3
                             ? std::numeric_limits<uint64_t>::max()
                             : token_budget * 3;
  uint64_t weight = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Plain bytes up to eight at a time: each is a character of weight 1,
    // unless the byte after it continues it (a stray continuation byte
    // belongs to the character before it, which the byte-wise step below
    // then reads whole).
    if (i + 8 <= text.size()) {
      size_t plain = plain_json_prefix(text, i);
      if (plain > 0 && i + plain < text.size() &&
          (static_cast<unsigned char>(text[i + plain]) & 0xC0) == 0x80)
        --plain;
      plain = static_cast<size_t>(std::min<uint64_t>(plain, limit - weight));
      if (plain > 0) {
        weight += plain;
        i += plain;
        continue;
      }
    }
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const uint64_t w = lead < 0x80 ? escaped_byte_weight(lead) : 3;
    if (weight + w > limit) return i;
    weight += w;
    i = end;
  }
  return text.size();
}

void serialize_tool_spec(const ToolSpec& spec, JsonWriter& writer) {
  writer.raw("{\"name\":");
  writer.string(spec.name);
  writer.raw(",\"description\":");
  writer.string(spec.description);
  writer.raw(",\"input_schema\":");
  writer.value(spec.input_schema);
  writer.raw("}");
}

void serialize_tool_specs(const std::vector<ToolSpec>& specs, JsonWriter& writer) {
  writer.raw("[");
  for (size_t i = 0; i < specs.size(); ++i) {
    if (i) writer.raw(",");
    serialize_tool_spec(specs[i], writer);
  }
  writer.raw("]");
}

std::string tool_specs_json_text(const std::vector<ToolSpec>& specs) {
  JsonTextWriter writer;
  writer.text().reserve(128);
  serialize_tool_specs(specs, writer);
  return std::move(writer.text());
}

size_t utf8_char_count(std::string_view text) { return unicode::count_chars(text); }

}  // namespace qm::core
