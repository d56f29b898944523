/*
 * Pins down the exact sentences that the card text rules and the JSON field readers hand back, so
 * changing one word of a message fails here. The tests on text feed strings to a check and compare
 * its flattened result. Those on fields wrap a JSON object and its path in an ObjectScope and look
 * at how that path shows up in the error. The sweeps over code points build each expected sentence
 * from the code point itself. The tests share no changing state and can run in any order.
 */
#include "ui-components/text_rules.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "base/unicode.h"

namespace qm::ui {
namespace {

// A pass becomes "", so one EXPECT_EQ covers both the verdict and the wording, and a table row can
// state "accepted" as an empty string.
std::string message(const Status& status) { return status.ok() ? "" : status.error(); }

// One row of the table below; a `max_chars` of std::nullopt lets a row test the character rules
// with no length limit in play.
struct TextCase {
  std::string text;
  Limit max_chars;
  bool multiline;
  std::string expected;  // empty: passes
};

TEST(CheckCardText, Table) {
  const std::string p = "q.label";
  const std::vector<TextCase> cases = {
      {"", 10, false,
       "q.label is empty; write some text, or leave the field out where it is optional"},
      {"   ", 10, false,
       "q.label is empty; write some text, or leave the field out where it is optional"},
      {"\u00a0", 10, false,
       "q.label is empty; write some text, or leave the field out where it is optional"},
      {"abcde", 5, false, ""},
      {"abcdef", 5, false, "q.label has 6 characters; it takes at most 5. Shorten it."},
      {"\u00e9\u00e9\u00e9\u00e9\u00e9", 5, false, ""},  // one code point each
      {" abcd ", 5, false, "q.label has 6 characters; it takes at most 5. Shorten it."},
      {"a\u200bb\u202ec", std::nullopt, false,
       "q.label holds a text-direction control character; remove it"},
      {"a\u2066b", std::nullopt, false,
       "q.label holds a text-direction control character; remove it"},
      {"\U0001F469\u200d\U0001F4BB", std::nullopt, false,
       "q.label holds the invisible character U+200D (a zero-width or formatting character); "
       "remove it and write the text with visible characters only"},
      {"soft\u00adhyphen", std::nullopt, false,
       "q.label holds the invisible character U+00AD (a zero-width or formatting character); "
       "remove it and write the text with visible characters only"},
      {"\ufeffbom", std::nullopt, false,
       "q.label holds the invisible character U+FEFF (a zero-width or formatting character); "
       "remove it and write the text with visible characters only"},
      {"tag\U000E0041", std::nullopt, false,
       "q.label holds the invisible character U+E0041 (a zero-width or formatting character); "
       "remove it and write the text with visible characters only"},
      {"a\r\nb", std::nullopt, false, "q.label must be one line; remove the line break or tab"},
      {"a\r\nb", std::nullopt, true, ""},
      {"a\tb", std::nullopt, false, "q.label must be one line; remove the line break or tab"},
      {"a\x07 b", std::nullopt, false, "q.label holds the control character U+0007; remove it"},
      {"a\x07 b", std::nullopt, true, "q.label holds the control character U+0007; remove it"},
      {"a\u0085b", std::nullopt, true, "q.label holds the control character U+0085; remove it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(check_card_text(c.text, p, c.max_chars, c.multiline)), c.expected) << c.text;
  }
}

// The field name is fixed, so callers must run the check with "q.label". %04X pads to four digits
// and lets longer values grow: 0xAD gives U+00AD and 0xE0041 gives U+E0041.
std::string invisible_message(char32_t c) {
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
  return std::string("q.label holds the invisible character ") + code +
         " (a zero-width or formatting character); remove it and write the text with visible "
         "characters only";
}

// Every format character of the rule's own list, each one alone, between
// visible letters (the direction controls have their own sentence).
TEST(CheckCardText, EveryListedFormatCharacterIsInvisible) {
  // Pairs are inclusive at both ends, and a single character repeats itself. U+200E and U+200F are
  // in here, so they get the invisible-character sentence; U+202E and U+2066, which get the
  // direction sentence, fall in the gaps and must stay out.
  const std::vector<std::pair<char32_t, char32_t>> listed = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2060, 0x2064},   {0x206A, 0x206F},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  };
  for (const auto& [first, last] : listed) {
    for (char32_t c = first; c <= last; ++c) {
      // The letters on both sides keep the text from consisting of the tested character alone, so
      // the rule for empty text can't answer in its place.
      const std::string text = "a" + unicode::encode(std::u32string(1, c)) + "b";
      EXPECT_EQ(message(check_card_text(text, "q.label", std::nullopt, false)),
                invisible_message(c));
    }
  }
}

// Characters that display as nothing beyond the format characters: every
// default-ignorable code point and unassigned code point.
TEST(CheckCardText, DefaultIgnorablesAndUnassignedAreInvisible) {
  // Hand-picked samples, among them a variation selector (U+FE0F), unassigned code points (U+0378)
  // and noncharacters (U+FDD0, U+10FFFF).
  std::vector<char32_t> refused = {0xE0100, 0xE01EF, 0x2065,  0xFFF0, 0xFFF8,   0xE0000,
                                   0xE0002, 0xE0080, 0xE0FFF, 0x034F, 0x17B4,   0x180B,
                                   0xFE00,  0xFE0F,  0x1D175, 0x0378, 0x10FFFF, 0xFDD0};
  // Adds the whole block of 4096 code points, assigned or not. The samples above from that block
  // are then tested twice, which does no harm.
  for (char32_t c = 0xE0000; c <= 0xE0FFF; ++c) refused.push_back(c);
  for (char32_t c : refused) {
    // On screen this reads "Your bank PIN", while the stored word is split by a character nobody
    // sees.
    const std::string text = "Your bank P" + unicode::encode(std::u32string(1, c)) + "IN";
    EXPECT_EQ(message(check_card_text(text, "q.label", std::nullopt, false)), invisible_message(c))
        << std::hex << static_cast<unsigned>(c);
  }
  // Visible neighbours pass.
  for (const char* text : {"caf\u00e9", "\U0001F600 smile", "\u4e2d\u6587", "\uE000 private"}) {
    // U+E000 shows that private-use code points are accepted, unlike the unassigned ones above.
    EXPECT_EQ(message(check_card_text(text, "q.label", std::nullopt, false)), "") << text;
  }
}

// What the rules refuse as hidden is exactly what the cleaning drops: every
// direction control and invisible character, one by one, then visible text
// and the Hangul fillers (refused by their own rule elsewhere) untouched.
TEST(RemoveHiddenCharacters, LeavesTextTheCardRulesAccept) {
  // The blocks where hidden characters live, and some plain text around them.
  std::vector<char32_t> chars;
  // The ranges leave out the ASCII and C1 control characters (below 0x20, and 0x7F to 0x9F). The
  // card rules refuse U+0007 and U+0085 with a sentence of their own, and this test expects every
  // refused character to be one that the cleaning drops.
  for (auto [first, last] : std::vector<std::pair<char32_t, char32_t>>{{0x20, 0x7E},
                                                                       {0xA0, 0x700},
                                                                       {0x1800, 0x1810},
                                                                       {0x2000, 0x2070},
                                                                       {0x3160, 0x3170},
                                                                       {0xFE00, 0xFFFF},
                                                                       {0x1D170, 0x1D180},
                                                                       {0xE0000, 0xE0080}})
    for (char32_t c = first; c <= last; ++c) chars.push_back(c);
  for (char32_t c : chars) {
    // With a letter on each side, at least "ab" is left after cleaning, so the check on the
    // cleaned text can't fail for being empty.
    const std::string text = "a" + unicode::encode(std::u32string(1, c)) + "b";
    const std::string cleaned = remove_hidden_characters(text);
    // This half shows that the cleaning drops enough: whatever it leaves passes the card rules.
    EXPECT_EQ(message(check_card_text(cleaned, "subject", std::nullopt, false)), "")
        << std::hex << static_cast<unsigned>(c);
    const bool refused = !check_card_text(text, "subject", std::nullopt, false).ok();
    // This half shows that it drops no more than that. U+200B is refused, so "ab" must remain;
    // U+00E9 is accepted, so the text must come back unchanged.
    EXPECT_EQ(cleaned, refused ? "ab" : text) << std::hex << static_cast<unsigned>(c);
  }
  // Hidden characters at the start, in the middle and at the end all go, while the Hebrew letter,
  // the space and the "!" keep their order.
  EXPECT_EQ(remove_hidden_characters("\u202E\u05E9\u200F \u200B!\u200E\uFEFF"), "\u05E9 !");
  EXPECT_EQ(remove_hidden_characters("\u3164x"), "\u3164x");
}

TEST(CheckStyledLetters, Table) {
  // \U takes exactly eight hex digits, so "bc" stays two plain letters after the styled one.
  EXPECT_EQ(message(check_styled_letters("\U0001D400bc", "h")),
            "h uses the styled letter U+1D400; use plain letters, not styled Unicode (bold, "
            "italic, script or small-capital look-alikes).");
  // 33 characters is the length of the sentence up to and including "U+1D00; ", so the advice
  // after it isn't compared. On an empty message substr(0, 33) gives "", and the test fails
  // without throwing.
  EXPECT_EQ(message(check_styled_letters("x\u1d00", "h")).substr(0, 33),
            "h uses the styled letter U+1D00; ");
  // The filler is refused by this check, with its own sentence; remove_hidden_characters leaves it
  // in place.
  EXPECT_EQ(message(check_styled_letters("a\u3164b", "h")),
            "h holds the blank Hangul filler U+3164; remove it and write the text with visible "
            "characters only");
  EXPECT_TRUE(check_styled_letters("\u0262ood", "h").ok());  // small capital G is not listed
  EXPECT_FALSE(check_styled_letters("\u029f", "h").ok());
}

TEST(CheckCardId, Table) {
  // A 40-character id sits right on the limit; the 41-character one below is the first length
  // refused.
  for (const std::string& id :
       std::vector<std::string>{"tone", "client_name", "a-1", std::string(40, 'x')}) {
    EXPECT_TRUE(check_card_id(id, "p.id").ok()) << id;
  }
  for (const std::string& id :
       std::vector<std::string>{std::string(), std::string(41, 'x'), "a b", "caf\u00e9"}) {
    EXPECT_EQ(message(check_card_id(id, "p.id")),
              "p.id \"" + id +
                  "\" is not a valid id; use 1 to 40 letters, digits, _ or - (\"tone\", "
                  "\"client_name\")")
        << id;
  }
  // The quoted id is cut to 50 characters, with the ellipsis inside the quotes. The 41-character
  // id above is below that cut and appears whole.
  EXPECT_EQ(message(check_card_id(std::string(60, 'y'), "p.id")),
            "p.id \"" + std::string(50, 'y') +
                "\u2026\" is not a valid id; use 1 to 40 letters, digits, _ or - (\"tone\", "
                "\"client_name\")");
}

// The limit counts characters, not bytes: four two-byte letters cut to 2 keep four bytes. The
// ellipsis comes on top of the limit, and text exactly at the limit gets none.
TEST(ShortenForMessage, CutsByCharacters) {
  EXPECT_EQ(shorten_for_message("abc", 3), "abc");
  EXPECT_EQ(shorten_for_message("abcd", 3), "abc\u2026");
  EXPECT_EQ(shorten_for_message("\u00e9\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
}

TEST(JsonKindName, Words) {
  EXPECT_EQ(json_kind_name(Json(nullptr)), "null");
  EXPECT_EQ(json_kind_name(Json(true)), "true or false");
  EXPECT_EQ(json_kind_name(Json(1)), "a number");
  EXPECT_EQ(json_kind_name(Json(1.5)), "a number");
  EXPECT_EQ(json_kind_name(Json("x")), "text");
  EXPECT_EQ(json_kind_name(Json::array()), "a list");
  EXPECT_EQ(json_kind_name(Json::object()), "an object");
}

TEST(FieldReaders, PathsAndMessages) {
  const Json args = {{"questions", 3}};
  // The name of the outermost scope doesn't show in paths: the field reads "questions", not
  // "arguments.questions". A nested scope does put its path in front, as in "questions[0].label"
  // below.
  const ObjectScope top{args, "arguments"};
  EXPECT_EQ(field_path(top, "questions"), "questions");
  auto list = optional_list(top, "questions");
  // ASSERT, not EXPECT: the next line reads the error, which is there only when the reader failed.
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), "questions must be a list, not a number");

  // The braces around "a" and nullptr make a list of two entries, not an object, which the
  // messages about `tags` below rely on.
  const Json q = {{"label", nullptr}, {"flag", "yes"}, {"tags", {"a", nullptr}}, {"n", 5}};
  const ObjectScope scope{q, "questions[0]"};
  EXPECT_EQ(field_path(scope, "label"), "questions[0].label");
  EXPECT_EQ(field_value(scope, "label"), nullptr);
  // A member that is present but null counts as missing. Inside a list null is an entry of the
  // wrong kind, as tags[1] shows.
  EXPECT_EQ(required_text(scope, "label", 10, false).error(),
            "questions[0].label is missing; add it");
  EXPECT_EQ(optional_text(scope, "n", 10, false).error(),
            "questions[0].n must be text, not a number");
  EXPECT_EQ(optional_flag(scope, "flag").error(),
            "questions[0].flag must be true or false, not text");
  EXPECT_EQ(text_list(scope, "tags", 5, 10, false).error(),
            "questions[0].tags[1] must be text, not null");
  // The count is judged before the entries: with room for 1, the message is about the 2 entries
  // and not about the null at tags[1].
  EXPECT_EQ(text_list(scope, "tags", 1, 10, false).error(),
            "questions[0].tags has 2 entries; it takes at most 1. Drop some.");
  EXPECT_EQ(text_list(scope, "n", 1, 10, false).error(),
            "questions[0].n must be a list of texts, not a number");
  // A list that isn't there reads as an empty one, not as an error.
  EXPECT_TRUE(text_list(scope, "absent", 1, 10, false)->empty());
}

TEST(CheckKnownFields, NamesFirstForeignKeyInByteOrder) {
  // "zeta" is written first, yet "alpha" is the one named; a message names one foreign field at a
  // time.
  const Json value = {{"zeta", 1}, {"alpha", 2}, {"id", "x"}};
  const ObjectScope scope{value, "answers[0]"};
  constexpr std::string_view allowed[] = {"id", "value", "skipped"};
  EXPECT_EQ(message(check_known_fields(scope, allowed, "an answer")),
            "answers[0].alpha is not a field of an answer; its fields are id, value, skipped. "
            "Drop it.");
  // With no field allowed, any member at all is refused.
  EXPECT_FALSE(check_known_fields(scope, {}, "nothing").ok());
}

}  // namespace
}  // namespace qm::ui
