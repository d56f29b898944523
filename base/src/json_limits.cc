#include "base/json_limits.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qm {

std::optional<size_t> json_nesting_beyond(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

size_t json_depth(const Json& value) {
  size_t deepest = 0;
  std::vector<std::pair<const Json*, size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    auto [at, depth] = pending.back();
    pending.pop_back();
    if (!at->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *at) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

Result<Json, JsonParseError> parse_json_bounded(std::string_view text, size_t max_depth) {
  // Every level opens with a byte of its own, so a text no longer than the
  // limit cannot pass it; the model's stream is mostly such short payloads,
  // each parsed as it comes.
  if (text.size() > max_depth) {
    if (auto at = json_nesting_beyond(text, max_depth)) {
      return Err(JsonParseError{
          JsonParseError::Kind::too_deep,
          "the value is nested deeper than " + std::to_string(max_depth) + " levels", *at + 1});
    }
  }
  // nlohmann's lexer takes a NUL byte for the end of the input, which would
  // let anything after one pass unread; no JSON text holds a raw NUL.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return Err(JsonParseError{JsonParseError::Kind::syntax,
                              "a NUL byte at offset " + std::to_string(nul) + " is not JSON",
                              nul + 1});
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return Err(JsonParseError{JsonParseError::Kind::syntax, e.what(), e.byte});
  } catch (const Json::exception& e) {
    return Err(JsonParseError{JsonParseError::Kind::syntax, e.what(), 0});
  }
}

}  // namespace qm
