/*
 * Checks the [[Label]] placeholders of a text. parse_placeholders splits the text into literal and
 * placeholder segments or reports one problem with its kind, position and a snippet, which
 * placeholder_error_message turns into words. check_placeholder_lines then takes the text with its
 * parsed segments and refuses labels, or lines around a placeholder, that ask for secrets or use
 * styled letters.
 */
#include "ui-components/placeholders.h"

#include <gtest/gtest.h>

namespace qm::ui {
namespace {

using Kind = TextSegment::Kind;

TEST(ParsePlaceholders, SplitsLiteralsAndLabels) {
  auto parsed = parse_placeholders("Dear [[Client name]],");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed, (std::vector<TextSegment>{{Kind::literal, "Dear "},
                                               {Kind::placeholder, "Client name"},
                                               {Kind::literal, ","}}));
  // Neighbouring placeholders have no empty literal between them.
  parsed = parse_placeholders("[[A]][[B]]");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(*parsed,
            (std::vector<TextSegment>{{Kind::placeholder, "A"}, {Kind::placeholder, "B"}}));
  // A lone ]] and single brackets are plain text, not errors. The bound of one also allows no
  // segment at all for the empty text.
  for (const char* literal : {"a ]] b", "a [ b ] c", ""}) {
    parsed = parse_placeholders(literal);
    ASSERT_TRUE(parsed.ok()) << literal;
    EXPECT_LE(parsed->size(), 1u);
  }
}

TEST(ParsePlaceholders, Errors) {
  struct Case {
    std::string text;
    PlaceholderProblem problem;
    size_t position;
    std::string snippet;
  };
  // Positions count characters from zero: three "é" put the brackets at 3, though they lie six
  // bytes in. A snippet holds at most 24 characters before the ellipsis, so the overlong label
  // shows "[[" and 22 letters. Spaces alone make a label empty rather than padded.
  const std::vector<Case> cases = {
      {"abc[[", PlaceholderProblem::unclosed, 3, "[["},
      {"\u00e9\u00e9\u00e9[[x and a very long tail here", PlaceholderProblem::unclosed, 3,
       "[[x and a very long tail\u2026"},
      {"[[]]", PlaceholderProblem::empty, 0, "[[]]"},
      {"x [[   ]]", PlaceholderProblem::empty, 2, "[[   ]]"},
      {"[[ Name]]", PlaceholderProblem::padded, 0, "[[ Name]]"},
      {"[[Name ]]", PlaceholderProblem::padded, 0, "[[Name ]]"},
      {"[[a [[b]] c]]", PlaceholderProblem::bracket_inside, 0, "[[a [[b]] c]]"},
      {"[[a\nb]]", PlaceholderProblem::line_break, 0, "[[a\nb]]"},
      {"[[a\tb]]", PlaceholderProblem::line_break, 0, "[[a\tb]]"},
      {"[[" + std::string(41, 'x') + "]]", PlaceholderProblem::too_long, 0,
       "[[" + std::string(22, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_placeholders(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_EQ(parsed.error(), (PlaceholderError{c.snippet, c.position, c.problem})) << c.text;
  }
  // The limit of 40 counts the label without its brackets.
  EXPECT_TRUE(parse_placeholders("[[" + std::string(40, 'x') + "]]").ok());
}

TEST(PlaceholderErrorMessage, Wording) {
  EXPECT_EQ(
      placeholder_error_message("components[0].body", {"[[", 3, PlaceholderProblem::unclosed}),
      "components[0].body has a [[ with no ]] after it at character 3 (\"[[\"). Write each "
      "missing fact as [[Label]]: a short label on one line, no brackets inside, such as "
      "[[Client name]]; or remove the [[.");
}

// The text must have well-formed placeholders, because the segments are read even after the
// expectation fails.
std::string placeholder_check(const std::string& text) {
  auto parsed = parse_placeholders(text);
  EXPECT_TRUE(parsed.ok());
  auto status = check_placeholder_lines(text, *parsed, "body");
  return status.ok() ? "" : status.error();
}

TEST(CheckPlaceholderLines, LabelsAndLines) {
  EXPECT_EQ(placeholder_check("Dear [[Client name]],\nThanks"), "");
  EXPECT_EQ(placeholder_check("Pay with [[Card number]]"),
            "body placeholder [[Card number]] asks for a card number. Quenmoor never asks the "
            "user for passwords, one-time codes, PINs, card numbers or bank logins, and the card "
            "says so. Leave it out: if a service needs one, tell the user in your reply to enter "
            "it on that service's own site.");
  EXPECT_EQ(placeholder_check("Hi\n\nYour password is [[Secret]] and [[Other]]"),
            "body line 3 asks for a password around its placeholder [[Secret]]. Quenmoor never "
            "asks the user for passwords, one-time codes, PINs, card numbers or bank logins. "
            "Reword the line, or leave the gap out: if a service needs one, tell the user in "
            "your reply to enter it on that service's own site.");
  // The same word passes when the placeholder is on another line: each line is judged by itself.
  EXPECT_EQ(placeholder_check("Your password is set.\n[[Name]]"), "");
  // The comparison stops after 40 characters, part of the way through the code point U+1D400.
  EXPECT_EQ(placeholder_check("\U0001D400 [[Name]]").substr(0, 40),
            "body line 1 uses the styled letter U+1D4");
}

}  // namespace
}  // namespace qm::ui
