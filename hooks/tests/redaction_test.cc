/*
 * Tests the masking of long digit runs, first in plain text and then in whole requests. A table
 * pins the edges of the rule, and a random test compares the scanner with a regular expression run
 * by ICU. The request tests check which parts redact_request_texts walks and which it leaves,
 * given a map from call ids to tool names. That function edits the request in place and reports
 * through a changed flag, so tests that compare with the original copy it first.
 */
#include "hooks/redaction.h"

#include <gtest/gtest.h>

#include <random>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace qm::hooks {
namespace {

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RedactIdentifiers, EdgeCases) {
  // Only digits count towards the length: 9 to 19 are masked, 20 or more only if a separator
  // breaks them up. One hyphen or one or two spaces may stand between digits. Anything else ends
  // the run, so 1234--56789 is a run of 4 and a run of 5, and both stay. Equal runs in one text
  // still get different numbers.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12345678", "12345678"},
      {"123456789", "[IDENTIFIER_1]"},
      {"Card 4111 1111 1111 1111, ref 2024-555-0199-12", "Card [IDENTIFIER_1], ref [IDENTIFIER_2]"},
      {"1234   56789", "1234   56789"},
      {"1234  56789", "[IDENTIFIER_1]"},
      {"1234\t56789", "1234\t56789"},
      {"1234--56789", "1234--56789"},
      {"12345678901234567890", "12345678901234567890"},
      {"1234-5678-9012-3456-7890", "[IDENTIFIER_1]"},
      {"1234567890123456789", "[IDENTIFIER_1]"},
      {"123456789 and 123456789", "[IDENTIFIER_1] and [IDENTIFIER_2]"},
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669",
       "[IDENTIFIER_1]"},                                     // Arabic-Indic digits
      {"\u0968\u0966\u0968\u0966 1234 5", "[IDENTIFIER_1]"},  // Devanagari, mixed scripts
      {"+61 412 345 678", "+[IDENTIFIER_1]"},
      {"call 0412-345-678 now", "call [IDENTIFIER_1] now"},
      {"trailing 12345678-", "trailing 12345678-"},
      {"", ""},
      // Overlong encodings of "1" are broken bytes, not digits.
      {repeated("\xE0\x80\xB1", 9), repeated("\xE0\x80\xB1", 9)},
      {repeated("\xC0\xB1", 9), repeated("\xC0\xB1", 9)},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_identifiers(input).text, expected) << input;
  }
  // A run is recorded with its separators, so 1234 5678 9, nine digits in all, can be put back
  // spaced as it was.
  const Redacted two = redact_identifiers("a 123456789 b 1234 5678 9");
  EXPECT_EQ(two.replacements, (std::vector<Replacement>{{"[IDENTIFIER_1]", "123456789"},
                                                        {"[IDENTIFIER_2]", "1234 5678 9"}}));
  EXPECT_TRUE(redact_identifiers("no digits here").replacements.empty());
}

// The runs as the rule's own regular expression finds them, by ICU's
// engine (\d is any Unicode decimal digit there): an oracle that shares no
// code with the scanner.
std::vector<std::string> oracle_replaced_runs(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  // One digit, then more digits, each with at most one hyphen or one or two spaces before it. A
  // match therefore starts and ends on a digit, and the hyphen after 12345678- stays outside.
  static const icu::UnicodeString kPattern =
      icu::UnicodeString::fromUTF8("\\d(?:(?:-| {1,2})?\\d)*");
  icu::RegexMatcher matcher(kPattern, 0, status);
  EXPECT_TRUE(U_SUCCESS(status));
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
  matcher.reset(input);
  std::vector<std::string> runs;
  while (matcher.find(status) && U_SUCCESS(status)) {
    const icu::UnicodeString found = matcher.group(status);
    std::string run;
    found.toUTF8String(run);
    int digits = 0;
    bool separated = false;
    // Steps by code point, because a digit such as U+1D7D9 takes two UTF-16 units and would
    // otherwise be counted twice.
    for (int32_t i = 0; i < found.length(); i = found.moveIndex32(i, 1)) {
      const UChar32 c = found.char32At(i);
      // The pattern lets nothing but spaces, hyphens and digits into a match, so whatever reaches
      // the else branch is a digit.
      if (c == ' ' || c == '-') {
        separated = true;
      } else {
        ++digits;
      }
    }
    // The length rule is applied here because the pattern matches runs of any length.
    // 1234-5678-9012-3456-7890 has 20 digits and separators and is kept; 20 digits in a row are
    // not.
    if ((digits >= 9 && digits <= 19) || (digits >= 20 && separated)) runs.push_back(run);
  }
  return runs;
}

// Random texts over digits (ASCII, Arabic-Indic, fullwidth), separators and
// letters: the replaced runs are exactly those the oracle finds, and putting
// each back where its marker stands gives the input again.
TEST(RedactIdentifiers, PropertyMatchesTheRuleAndNothingElseChanges) {
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(20261215);
  // Letters, a tab and lone broken bytes are mixed in to cut runs short. Brackets are included but
  // the capitals of a marker are not, so an input can't hold a marker of its own and mislead the
  // restoring step.
  const std::vector<std::string> alphabet = {"0", "1", "5", "9",    " ",      "  ",        "-",
                                             "a", "x", ".", "\t",   "\u0663", "\uff17",    "\u00e9",
                                             "[", "]", "+", "\xff", "\xc3",   "\U0001D7D9"};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const int length = static_cast<int>(rng() % 80);
    for (int i = 0; i < length; ++i) input += alphabet[rng() % alphabet.size()];
    const Redacted out = redact_identifiers(input);

    std::vector<std::string> runs;
    for (const Replacement& r : out.replacements) runs.push_back(r.run);
    // A broken byte is no digit to either: ICU reads it as U+FFFD.
    ASSERT_EQ(runs, oracle_replaced_runs(input)) << input;

    // Putting the runs back and comparing with the input shows that nothing outside them changed,
    // broken bytes included.
    std::string restored = out.text;
    for (size_t i = 0; i < out.replacements.size(); ++i) {
      const Replacement& r = out.replacements[i];
      ASSERT_EQ(r.marker, "[IDENTIFIER_" + std::to_string(i + 1) + "]");
      const size_t at = restored.find(r.marker);
      // Has to stop the test here, since replace throws when given npos as its position.
      ASSERT_NE(at, std::string::npos);
      restored.replace(at, r.marker.size(), r.run);
    }
    ASSERT_EQ(restored, input);
  }
}

TEST(RedactRequestTexts, SignedReasoningGoesBackAsItCame) {
  Json request = Json::parse(R"({"messages": [{"role": "assistant", "content": [
    {"type": "reasoning", "payload": {"text": "Account 123456789 first", "signature": "c2ln"}},
    {"type": "reasoning", "payload": {"text": "Account 123456789 unsigned"}},
    {"type": "reasoning", "payload": {"text": "Account 123456789 empty", "signature": ""}}]}]})");
  const Json original = request;
  bool changed = false;
  redact_request_texts(request, {}, nullptr, changed);
  const Json& parts = request["messages"][0]["content"];
  // Only a non-empty signature exempts a reasoning part, because an edited text would no longer
  // match what was signed. A missing or empty signature leaves nothing to match, so the other two
  // are masked.
  EXPECT_EQ(parts[0], original["messages"][0]["content"][0]);
  EXPECT_EQ(parts[1]["payload"]["text"], "Account [IDENTIFIER_1] unsigned");
  EXPECT_EQ(parts[2]["payload"]["text"], "Account [IDENTIFIER_1] empty");
  EXPECT_TRUE(changed);
}

TEST(RedactRequestTexts, ObjectKeysAreMaskedAsValuesAre) {
  Json request = Json::parse(R"({"messages": [{"role": "user", "content": [
    {"type": "tool_result", "id": "call_1", "ok": true,
     "content": {"rows": {"123456789": "Smith", "987654321": "Jones", "small": 1}}}]}]})");
  bool changed = false;
  redact_request_texts(request, {{"call_1", "read_xlsx"}}, nullptr, changed);
  EXPECT_TRUE(changed);
  const Json& rows = request["messages"][0]["content"][0]["content"]["rows"];
  // Numbering runs on across the keys of one object. If it began again at each key, both long keys
  // would become IDENTIFIER_1 and one row would be lost.
  EXPECT_EQ(rows,
            Json::parse(R"({"[IDENTIFIER_1]": "Smith", "[IDENTIFIER_2]": "Jones", "small": 1})"));
  EXPECT_EQ(request.dump().find("123456789"), std::string::npos);

  // A key that already reads like a marker keeps its own value.
  Json clash = {{"123456789", "a"}, {"[IDENTIFIER_1]", "b"}};
  bool clash_changed = false;
  redact_request_texts(clash, {}, nullptr, clash_changed);
  // Masking the digits gives the name the other key already has, and one entry would overwrite the
  // other; a size of 2 shows that both survive.
  EXPECT_EQ(clash.size(), 2u);
  EXPECT_EQ(clash.dump().find("123456789"), std::string::npos);
}

TEST(RedactRequestTexts, KeepsIdsPathsAndImages) {
  Json request = Json::parse(R"({
    "system": "Account 123456789 is the user's",
    "max_output_tokens": 123456789,
    "messages": [
      {"role": "assistant", "content": [
        {"type": "text", "text": "I will read 987654321"},
        {"type": "tool_call", "id": "call_123456789", "name": "read_file",
         "args": {"path": "reports/2024/123456789.pdf", "note": "id 123456789"}}]},
      {"role": "user", "content": [
        {"type": "tool_result", "id": "call_123456789", "ok": true,
         "content": {"path": "reports/2024/123456789.pdf", "text": "Invoice 555666777"}},
        {"type": "tool_result", "id": "call_unknown", "ok": true,
         "content": {"path": "reports/123456789.pdf"}},
        {"type": "image", "path": "scan-123456789.png", "sha256": "00112233445566778899",
         "data": "1234567890123"}]}
    ]
  })");
  const Json original = request;
  // Maps each call id to its tool. A result carries only the id, so this is how the masking learns
  // which of its fields to keep. call_unknown has a result but no call, and so gets no entry.
  const ToolNames names = collect_tool_call_names(request);
  EXPECT_EQ(names, (ToolNames{{"call_123456789", "read_file"}}));
  bool changed = false;
  redact_request_texts(request, names, nullptr, changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(request["system"], "Account [IDENTIFIER_1] is the user's");
  // Nine digits, but a JSON number and not a text.
  EXPECT_EQ(request["max_output_tokens"], 123456789);
  const Json& call = request["messages"][0]["content"][1];
  EXPECT_EQ(call["id"], "call_123456789");
  // For read_file the path is kept, while note in the same arguments is masked.
  EXPECT_EQ(call["args"]["path"], "reports/2024/123456789.pdf");
  EXPECT_EQ(call["args"]["note"], "id [IDENTIFIER_1]");
  // The number starts again at 1 for this text, although the system text has already used
  // IDENTIFIER_1 for another run.
  EXPECT_EQ(request["messages"][0]["content"][0]["text"], "I will read [IDENTIFIER_1]");
  const Json& result = request["messages"][1]["content"][0];
  EXPECT_EQ(result["id"], "call_123456789");
  EXPECT_EQ(result["content"]["path"], "reports/2024/123456789.pdf");
  EXPECT_EQ(result["content"]["text"], "Invoice [IDENTIFIER_1]");
  // Without a tool name no field is known to be kept, so even the path is masked.
  EXPECT_EQ(request["messages"][1]["content"][1]["content"]["path"], "reports/[IDENTIFIER_1].pdf");
  // The image part comes back whole: its path, hash and data all hold runs that masking would
  // otherwise alter.
  EXPECT_EQ(request["messages"][1]["content"][2], original["messages"][1]["content"][2]);

  // Nothing to replace leaves the flag alone.
  Json plain = {{"system", "hello"}, {"n", 123456789}};
  bool plain_changed = false;
  redact_request_texts(plain, {}, nullptr, plain_changed);
  EXPECT_FALSE(plain_changed);
}

TEST(RedactRequestTexts, KeepModeLeavesOnlyPlainTextValues) {
  // A kept key holding an object with a non-text value is walked.
  Json args = {{"files", {{"a", "123456789"}}},
               {"folder", {{"x", "123456789"}, {"n", {{"deep", "123456789"}}}}},
               {"other", "123456789"}};
  const std::vector<std::string_view> keep = {"files", "folder"};
  bool changed = false;
  // files holds just one text and is left alone. folder holds the object n beside the text x, and
  // that costs x its exemption too, not only what lies under n.
  redact_request_texts(args, {}, &keep, changed);
  EXPECT_EQ(args["files"]["a"], "123456789");
  EXPECT_EQ(args["folder"]["x"], "[IDENTIFIER_1]");
  EXPECT_EQ(args["folder"]["n"]["deep"], "[IDENTIFIER_1]");
  EXPECT_EQ(args["other"], "[IDENTIFIER_1]");
}

TEST(FieldTables, KeptAndEgress) {
  // The vectors are compared element by element, so the order of the fields counts too. A tool
  // with no fields gives an empty list.
  EXPECT_EQ(kept_fields("rename_file"), (std::vector<std::string_view>{"from", "to"}));
  EXPECT_TRUE(kept_fields("web_search").empty());
  EXPECT_EQ(egress_fields("email_search"),
            (std::vector<std::string_view>{"text", "subject", "from", "to", "folder"}));
  EXPECT_EQ(egress_fields("notion_search"), (std::vector<std::string_view>{"query"}));
  EXPECT_TRUE(egress_fields("notion_fetch").empty());
  EXPECT_TRUE(egress_fields("read_file").empty());
}

}  // namespace
}  // namespace qm::hooks
