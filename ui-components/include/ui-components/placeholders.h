// Placeholders: gaps in a draft that the model writes for facts it does not
// know, each a short label in double square brackets ("[[Client name]]")
// that the user fills in on the card. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qm::ui {

// A literal piece (never empty) or a placeholder's label exactly as written.
struct TextSegment {
  enum class Kind : uint8_t { literal, placeholder };
  Kind kind = Kind::literal;
  std::string text;
  bool operator==(const TextSegment&) const = default;
};

enum class PlaceholderProblem : uint8_t {
  unclosed,
  bracket_inside,
  empty,
  padded,
  too_long,
  line_break
};

struct PlaceholderError {
  std::string snippet;  // the source from the offending "[[" on, cut to 24 characters
  size_t position = 0;  // characters of the source before the offending "[["
  PlaceholderProblem problem = PlaceholderProblem::unclosed;
  bool operator==(const PlaceholderError&) const = default;
};

// Splits the text into literals and placeholders; writing the placeholders
// back as "[[" + label + "]]" gives the text again.
Result<std::vector<TextSegment>, PlaceholderError> parse_placeholders(std::string_view text);

std::string placeholder_error_message(std::string_view path, const PlaceholderError& error);

// Trust-checks each label and each line that holds a placeholder, so that a
// gap can never ask the user for a credential. `segments` is the successful
// parse of `text`.
Status check_placeholder_lines(std::string_view text, const std::vector<TextSegment>& segments,
                               std::string_view path);

}  // namespace qm::ui
