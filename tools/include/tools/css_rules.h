// The stylesheet rules of self-contained pages: no @import, no
// expression(), and no reference to anything but in-page anchors ("#...")
// and embedded images ("data:image/..."). check_stylesheet screens a
// normalised copy of the text for forbidden substrings, then reads it with
// the CSS tokenizer, where escapes are resolved, applying rules that depend
// on the function a token sits in. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tools/css_tokenizer.h"

namespace qm::tools {

// Where the tokens being read sit: which decides how quoted strings and
// computed values are judged.
enum class CssContext { top_level, address, image, text, plain_function };

inline constexpr int kCssNestingLimit = 64;

struct CssFailure {
  std::string message;  // empty for a failure of the tokenizer itself
  size_t line = 0, column = 0;
};

// Checks the tokens of `reader` (a whole stylesheet or one function's or
// block's contents) in `context` at nesting `depth`; nested functions and
// blocks are checked one level deeper, and past 64 levels it fails before
// reading anything.
Result<void, CssFailure> check_css_rules(CssReader& reader, CssContext context, int depth);

// The sentence for a failure of check_css_rules.
std::string css_error_message(const CssFailure& failure);

// Success, or one of the seven stylesheet sentences.
Result<void, std::string> check_stylesheet(std::string_view css);

}  // namespace qm::tools
