// Cutting long texts for the model: parts of about 75,000 characters that
// end at a line feed where one is near, and the fields that describe a
// part. The budget cut and the untrusted-content wrapper are the engine's
// (core/json_writer.h, core/untrusted.h). Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tools/error.h"

namespace qm::tools {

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

}  // namespace qm::tools
