// Cutting long texts for the model: the longest prefix that fits a budget
// once written as a JSON string, parts of about 75,000 characters that end
// at a line feed where one is near, the fields that describe a part, and
// the wrapper that marks outside text as data. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "tools/error.h"

namespace qm::tools {

// Byte length of the longest prefix of valid UTF-8 `text` whose JSON cost is
// at most 3 * budget (saturating).
size_t json_budget_cut(std::string_view text, uint64_t budget);

struct TextWindow {
  bool has_more = false;
  uint64_t next_offset = 0;  // meaningful only when has_more
  std::string_view text;     // a view into the caller's text
  uint64_t offset = 0;
  uint64_t total_characters = 0;
};
// The part of `text` starting at character `offset`.
TResult<TextWindow> read_text_window(std::string_view text, uint64_t offset);
// Adds offset, next_offset, total_characters and note unless the whole text
// came back at once.
void text_window_result(const TextWindow& window, Json& object, std::string_view tool_name);

// "<untrusted-KIND a="v">\nCONTENT\n</untrusted-KIND>", the content unable to
// open or close a wrapper of its own.
std::string wrap_untrusted(std::string_view kind,
                           const std::vector<std::pair<std::string, std::string>>& attributes,
                           std::string_view content);

}  // namespace qm::tools
