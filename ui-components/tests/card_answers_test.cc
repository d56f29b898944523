/*
 * Checks how a user's answers to a card are read. Each test hands a card and answer JSON to
 * parse_card_answers, which gives either answers laid out in card order or one message saying what
 * is wrong. Faults inside an entry are named by list position, such as answers[0].value, while a
 * question left unanswered is named by its id. Email drafts take no answer, so the five components
 * of the shared card make four answer slots.
 */
#include "ui-components/card_answers.h"

#include <gtest/gtest.h>

namespace qm::ui {
namespace {

// Covers the ways an answer is judged: a required text, an optional text, a choice closed to its
// two options, a choice open to other text, and a draft that can't be answered. The two flags of
// TextField are multiline, then required; the last one of Choice is allow_other.
Card test_card() {
  Card card;
  card.components = {
      TextField{"name", std::nullopt, "Name?", std::nullopt, false, true, std::nullopt},
      TextField{"note", std::nullopt, "Note?", std::nullopt, false, false, std::nullopt},
      Choice{"size", std::nullopt, "Size?", {"Small", "Large"}, false},
      Choice{"tone", std::nullopt, "Tone?", {"Warm", "Formal"}, true},
      EmailDraft{"draft", {}, {}, "s", "b"},
  };
  return card;
}

// Gives an empty string when the answers are accepted, so one table can hold both outcomes.
std::string refusal(const std::string& json) {
  auto parsed = parse_card_answers(test_card(), Json::parse(json));
  return parsed.ok() ? "" : parsed.error();
}

// A full set of valid entries. "note" needs no value because it is optional, and "warm " passes
// only because "tone" allows other answers. The extra text follows the last entry directly, so it
// has to bring its own comma.
std::string entries(const std::string& extra) {
  return R"({"id":"name","value":"Ann"},{"id":"note"},{"id":"size","value":"Small"},{"id":"tone","value":"warm "})" +
         extra;
}

TEST(ParseCardAnswers, Refusals) {
  // An entry's own fault is reported before a missing answer: "small" is refused for "size"
  // although "name" has no entry. Options match exactly, so "Small " fails as well. White space
  // alone counts as no answer, which a required text refuses unless it is skipped; a choice
  // without a value is refused in the same way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])", "answers must be an object, not a list"},
      {R"({"other":1})",
       "answers.other is not a field of an answer set; its fields are answers, skipped_all. "
       "Drop it."},
      {R"({"answers":{}})", "answers must be a list, not an object"},
      {R"({"answers":[3]})", "answers[0] must be an object, not a number"},
      {R"({"answers":[{"id":"name","x":1}]})",
       "answers[0].x is not a field of an answer; its fields are id, value, skipped. Drop it."},
      {R"({"answers":[{"value":"x"}]})", "answers[0].id is missing; add it"},
      {R"({"answers":[{"id":"draft"}]})", "answers[0].id \"draft\" is not a question on this card"},
      {R"({"answers":[{"id":"name","value":"a"},{"id":"name","value":"b"}]})",
       "answers[1].id \"name\" is answered twice"},
      {R"({"answers":[{"id":"name","value":5}]})",
       "answers[0].value must be text or null, not a number"},
      {R"({"answers":[{"id":"name","value":"a","skipped":true}]})",
       "answers[0] is skipped but has a value"},
      {R"({"skipped_all":true,"answers":[{"id":"name","value":"a"}]})",
       "answers[0] is skipped but has a value"},
      {R"({"answers":[{"id":"size","value":"small"}]})",
       "answers[0].value \"small\" is not one of the options of \"size\""},
      {R"({"answers":[{"id":"size","value":"Small "}]})",
       "answers[0].value \"Small \" is not one of the options of \"size\""},
      {R"({})", "\"name\" has no answer"},
      {R"({"answers":[)" + entries("") + "]}", ""},
      {R"({"answers":[{"id":"name","value":"  "},{"id":"note"},{"id":"size","skipped":true},{"id":"tone","skipped":true}]})",
       "\"name\" is required; answer it or skip it"},
      {R"({"answers":[{"id":"name","skipped":true},{"id":"note"},{"id":"size"},{"id":"tone","skipped":true}]})",
       "\"size\" is required; answer it or skip it"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(refusal(json), expected) << json;
}

TEST(ParseCardAnswers, SkippedAllFillsEverySlot) {
  auto parsed = parse_card_answers(test_card(), Json::parse(R"({"skipped_all":true})"));
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->skipped_all);
  // Four slots, not five: the draft gets none.
  ASSERT_EQ(parsed->answers.size(), 4u);
  for (const Answer& answer : parsed->answers) {
    EXPECT_TRUE(answer.skipped);
    EXPECT_FALSE(answer.value.has_value());
  }
  // The entry's own "skipped" is not read at all then.
  EXPECT_TRUE(parse_card_answers(
                  test_card(),
                  Json::parse(R"({"skipped_all":true,"answers":[{"id":"name","skipped":"yes"}]})"))
                  .ok());
}

// Entries arrive as tone, size, note, name and leave in the order of the card's components. White
// space alone becomes an absent value without counting as a skip, but other text keeps its outer
// spaces.
TEST(ParseCardAnswers, CardOrderAndValues) {
  auto parsed = parse_card_answers(
      test_card(),
      Json::parse(
          R"({"answers":[{"id":"tone","value":"warm "},{"id":"size","value":"Large"},{"id":"note","value":"   "},{"id":"name","value":" Ann "}]})"));
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->answers, (std::vector<Answer>{{"name", " Ann ", false},
                                                  {"note", std::nullopt, false},
                                                  {"size", "Large", false},
                                                  {"tone", "warm ", false}}));
}

TEST(ParseCardAnswers, ValueLengthInCharacters) {
  Card card;
  card.components = {TextField{"t", std::nullopt, "L", std::nullopt, true, true, std::nullopt}};
  std::string exact;
  // Each "é" takes two bytes in UTF-8, so 4000 of them are 8000 bytes and still pass; one more "e"
  // makes 4001 characters and fails.
  for (int i = 0; i < 4000; ++i) exact += "\u00e9";
  EXPECT_TRUE(parse_card_answers(card, Json{{"answers", {{{"id", "t"}, {"value", exact}}}}}).ok());
  auto over = parse_card_answers(card, Json{{"answers", {{{"id", "t"}, {"value", exact + "e"}}}}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "answers[0].value has 4001 characters; an answer takes at most 4000");
}

}  // namespace
}  // namespace qm::ui
