// JSON text writers and size estimates. A JsonWriter receives compact JSON
// text piece by piece: the text writer collects it, the weight counter only
// adds up the pieces' weights, so a value's size can be estimated without
// building its text. Token estimates follow one fixed character rule (a
// character below U+0080 weighs 1, every other character 3; tokens are the
// weight divided by 3, rounded up). Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/model_types.h"

namespace qm::core {

class JsonWriter {
 public:
  virtual ~JsonWriter() = default;
  // Structural characters and other text that needs no escaping.
  virtual void raw(std::string_view text) = 0;
  // A JSON string with the standard escapes, quotes included.
  virtual void string(std::string_view text) = 0;
  // Any JSON value in compact form, object members in key order.
  virtual void value(const Json& value) = 0;
};

// Collects the compact text; byte-identical to to_json_text for values.
class JsonTextWriter final : public JsonWriter {
 public:
  void raw(std::string_view text) override { out_.append(text); }
  void string(std::string_view text) override;
  void value(const Json& value) override;
  std::string& text() { return out_; }

 private:
  std::string out_;
};

// Adds up the weights of the text it is given, without keeping it.
class JsonWeightCounter final : public JsonWriter {
 public:
  void raw(std::string_view text) override;
  void string(std::string_view text) override;
  void value(const Json& value) override;
  uint64_t weight() const { return weight_; }

 private:
  uint64_t weight_ = 0;
};

// Weight of plain text: bytes below 0x80 add 1, lead bytes (0xC0 and above)
// add 3, continuation bytes add nothing.
uint64_t text_weight(std::string_view text);
// Weight of the text as a JSON string, quotes included.
uint64_t json_string_weight(std::string_view text);
// Weight of a value's compact JSON text.
uint64_t json_value_weight(const Json& value);

uint64_t weight_to_tokens(uint64_t weight);
uint64_t estimate_tokens(std::string_view text);
uint64_t estimate_value_tokens(const Json& value);

// The byte length of the longest prefix of `text` whose weight as
// JSON-escaped text (without quotes) is at most 3 x `token_budget` (the
// product saturating). Always a whole number of characters.
size_t json_budget_cut(std::string_view text, uint64_t token_budget);

// Writes {name, description, input_schema} in that order.
void serialize_tool_spec(const ToolSpec& spec, JsonWriter& writer);
// "[" spec "," spec ... "]"; "[]" when empty.
void serialize_tool_specs(const std::vector<ToolSpec>& specs, JsonWriter& writer);
std::string tool_specs_json_text(const std::vector<ToolSpec>& specs);

// Number of UTF-8 characters (lead and ASCII bytes) in `text`.
size_t utf8_char_count(std::string_view text);

}  // namespace qm::core
