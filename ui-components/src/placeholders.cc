/*
 * Finds [[Label]] gaps in a text and checks them. parse_placeholders cuts the text into literal
 * and placeholder segments or stops at the first gap that label_problem objects to, and
 * placeholder_error_message turns that error into advice. check_placeholder_lines works on a text
 * that has parsed: it checks the labels on their own, then the wording of the lines that hold one.
 */
#include "ui-components/placeholders.h"

#include "ui-components/text_rules.h"
#include "ui-components/trust.h"
#include "unicode.h"

namespace qm::ui {
namespace {

// problem_words spells out 40 as well, so the two have to change together.
constexpr size_t kMaxLabelChars = 40;

std::string_view problem_words(PlaceholderProblem problem) {
  switch (problem) {
    case PlaceholderProblem::unclosed:
      return "has a [[ with no ]] after it";
    case PlaceholderProblem::bracket_inside:
      return "has a bracket inside a placeholder";
    case PlaceholderProblem::empty:
      return "has an empty placeholder";
    case PlaceholderProblem::padded:
      return "has spaces just inside a placeholder's brackets";
    case PlaceholderProblem::too_long:
      return "has a placeholder label over 40 characters";
    case PlaceholderProblem::line_break:
      return "has a line break inside a placeholder";
  }
  return "";
}

// The order decides which problem is named. Control characters are looked for before trimming, so
// a label that is just a line break is reported as line_break, not empty; a tab counts as
// line_break too. Length comes last and is counted in characters: 40 pass, 41 do not.
std::optional<PlaceholderProblem> label_problem(std::string_view label) {
  if (label.find_first_of("[]") != std::string_view::npos)
    return PlaceholderProblem::bracket_inside;
  const std::u32string chars = unicode::decode(label);
  for (char32_t c : chars) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return PlaceholderProblem::line_break;
  }
  const std::string_view trimmed = unicode::trim(label);
  if (trimmed.empty()) return PlaceholderProblem::empty;
  if (trimmed.size() != label.size()) return PlaceholderProblem::padded;
  if (chars.size() > kMaxLabelChars) return PlaceholderProblem::too_long;
  return std::nullopt;
}

}  // namespace

// "Hi [[Name]], bye" gives the literal "Hi ", the placeholder "Name" and the literal ", bye". No
// empty literals are added, empty text gives no segments, and a ]] with no [[ before it stays
// literal.
Result<std::vector<TextSegment>, PlaceholderError> parse_placeholders(std::string_view text) {
  std::vector<TextSegment> segments;
  size_t at = 0;
  while (true) {
    const size_t open = text.find("[[", at);
    if (open == std::string_view::npos) {
      if (at < text.size()) {
        segments.push_back({TextSegment::Kind::literal, std::string(text.substr(at))});
      }
      return segments;
    }
    if (open > at) {
      segments.push_back({TextSegment::Kind::literal, std::string(text.substr(at, open - at))});
    }
    const auto error = [&](PlaceholderProblem problem) {
      // The position is in characters from 0, not bytes: in "Né [[" the gap opens at byte 4 but is
      // reported as character 3.
      return PlaceholderError{shorten_for_message(text.substr(open), 24),
                              unicode::count_chars(text.substr(0, open)), problem};
    };
    const size_t close = text.find("]]", open + 2);
    if (close == std::string_view::npos) return Err(error(PlaceholderProblem::unclosed));
    // In "[[A and [[B]]" the first ]] closes the first [[, so the label is "A and [[B" and the
    // problem is bracket_inside, not unclosed.
    const std::string_view label = text.substr(open + 2, close - open - 2);
    if (auto problem = label_problem(label)) return Err(error(*problem));
    segments.push_back({TextSegment::Kind::placeholder, std::string(label)});
    at = close + 2;
  }
}

std::string placeholder_error_message(std::string_view path, const PlaceholderError& error) {
  return std::string(path) + " " + std::string(problem_words(error.problem)) + " at character " +
         std::to_string(error.position) + " (\"" + error.snippet +
         "\"). Write each missing fact as [[Label]]: a short label on one line, no brackets "
         "inside, such as [[Client name]]; or remove the [[.";
}

Status check_placeholder_lines(std::string_view text, const std::vector<TextSegment>& segments,
                               std::string_view path) {
  const TrustChecks label_checks{true, true, TrustChecks::Approval::off};
  for (const TextSegment& segment : segments) {
    if (segment.kind != TextSegment::Kind::placeholder) continue;
    const std::string label_path = std::string(path) + " placeholder [[" + segment.text + "]]";
    QM_TRY_VOID(check_card_trust(segment.text, label_path, label_checks));
  }
  size_t start = 0;
  for (size_t n = 1;; ++n) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    // Parsed again line by line to learn which lines hold a placeholder. A label has no line break
    // in it, so a text that parsed as a whole parses by line as well.
    auto parsed = parse_placeholders(line);
    // Points into parsed, so it must not be kept beyond this pass of the loop.
    const TextSegment* first = nullptr;
    if (parsed.ok()) {
      for (const TextSegment& segment : *parsed) {
        if (segment.kind == TextSegment::Kind::placeholder) {
          first = &segment;
          break;
        }
      }
    }
    if (first != nullptr) {
      const std::string line_path = std::string(path) + " line " + std::to_string(n);
      QM_TRY_VOID(check_styled_letters(line, line_path));
      if (auto what = find_credential_request(line)) {
        return Err(line_path + " asks for " + *what + " around its placeholder [[" + first->text +
                   "]]. Quenmoor never asks the user for passwords, one-time codes, PINs, card "
                   "numbers or bank logins. Reword the line, or leave the gap out: if a service "
                   "needs one, tell the user in your reply to enter it on that service's own "
                   "site.");
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace qm::ui
