/*
 * Checks the conversion of cards, components and answers to JSON and back. Writers come in two
 * forms: text that keeps the model's field order, and a generic Json object with sorted keys. The
 * readers are laxer than validate_card, as they fill in defaults and pass over unknown fields.
 * Round trips compare model values rather than text, so key order plays no part in them.
 */
#include "ui-components/card_json.h"

#include <gtest/gtest.h>

namespace qm::ui {
namespace {

TEST(CardJson, WritersKeepModelOrderAndLeaveOutAbsentTexts) {
  // Only id and label are set, so the expected text also pins the member defaults, multiline false
  // and required true. The unset header, placeholder and value leave no key behind, not even a
  // null.
  TextField field;
  field.id = "tone";
  field.label = "Which tone?";
  EXPECT_EQ(
      component_json_text(field),
      R"({"kind":"text_field","id":"tone","label":"Which tone?","multiline":false,"required":true})");
  Choice choice{"c", std::string("Pick"), "Which?", {"A", "B"}, false};
  EXPECT_EQ(
      component_json_text(choice),
      R"({"kind":"choice","id":"c","header":"Pick","label":"Which?","options":["A","B"],"allow_other":false})");
  // Lists differ from optional texts: an empty cc or attachments is written as [].
  EmailDraft draft{"draft", {"a@b.c"}, {}, "Hi", "Body"};
  EXPECT_EQ(
      component_json_text(draft),
      R"({"kind":"email_draft","id":"draft","to":["a@b.c"],"cc":[],"subject":"Hi","body":"Body","attachments":[]})");
  draft.attachments = {"a.pdf"};
  auto back = component_from_json_text(component_json_text(draft));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, Component(draft));
  Card card{1, {field}, "Which tone?"};
  EXPECT_EQ(
      card_json_text(card),
      R"({"catalogue_version":1,"components":[{"kind":"text_field","id":"tone","label":"Which tone?","multiline":false,"required":true}],"fallback":"Which tone?"})");
  // An answer without a value is written with a null, unlike the absent texts of a component.
  CardAnswers answers{{{"tone", std::nullopt, true}, {"c", "A", false}}, false};
  EXPECT_EQ(
      answers_json_text(answers),
      R"({"answers":[{"id":"tone","value":null,"skipped":true},{"id":"c","value":"A","skipped":false}],"skipped_all":false})");
}

TEST(CardJson, ReadersApplyDefaults) {
  // A missing allow_other reads as true, so a choice is closed only when it says so.
  auto choice = component_from_json(
      Json::parse(R"({"kind":"choice","id":"c","label":"L","options":["a","b"]})"));
  ASSERT_TRUE(choice.ok());
  const auto& c = std::get<Choice>(*choice);
  EXPECT_FALSE(c.header.has_value());
  EXPECT_TRUE(c.allow_other);

  auto draft = component_from_json(
      Json::parse(R"({"kind":"email_draft","id":"d","to":["x"],"subject":"s","body":"b"})"));
  ASSERT_TRUE(draft.ok());
  EXPECT_TRUE(std::get<EmailDraft>(*draft).cc.empty());
  // Cards written before drafts listed attachments read as having none.
  EXPECT_TRUE(std::get<EmailDraft>(*draft).attachments.empty());
  // Unlike cc, the to list has no default, and a draft without it is refused.
  EXPECT_FALSE(component_from_json(
                   Json::parse(R"({"kind":"email_draft","id":"d","subject":"s","body":"b"})"))
                   .ok());

  // A null header reads like a missing one and "extra" is ignored; neither comes back when the
  // field is written again.
  auto field = component_from_json(
      Json::parse(R"({"kind":"text_field","id":"t","label":"L","header":null,"extra":1})"));
  ASSERT_TRUE(field.ok());
  const auto& f = std::get<TextField>(*field);
  EXPECT_FALSE(f.multiline);
  EXPECT_TRUE(f.required);
  EXPECT_FALSE(f.header.has_value());
  EXPECT_EQ(component_json_text(*field),
            R"({"kind":"text_field","id":"t","label":"L","multiline":false,"required":true})");
}

TEST(CardJson, UnreadableForms) {
  // These go in as text because a parsed object holds one value per key, which would hide a
  // repeated one. A repeat is blamed on the card even inside a component, as with the two ids in
  // the last case, while a wrong kind is blamed on its component.
  const std::vector<std::pair<std::string, std::string>> cards = {
      {R"({"catalogue_version":1,"components":[]})", "the card is unreadable: it has no fallback"},
      {R"({"catalogue_version":1,"fallback":"x"})", "the card is unreadable: it has no components"},
      {R"({"components":[],"fallback":"x"})",
       "the card is unreadable: it has no catalogue_version"},
      {R"({"catalogue_version":1,"components":[],"fallback":"x","fallback":"y"})",
       "the card is unreadable: it gives fallback twice"},
      {R"({"catalogue_version":1,"components":[{"kind":"Choice","id":"c"}],"fallback":"x"})",
       "components[0] is unreadable: its kind \"Choice\" is not one of text_field, choice, "
       "email_draft"},
      {R"({"catalogue_version":1,"components":[{"kind":"choice","id":"c","id":"d"}],"fallback":"x"})",
       "the card is unreadable: it gives id twice"},
  };
  for (const auto& [text, expected] : cards) {
    auto card = card_from_json_text(text);
    ASSERT_FALSE(card.ok()) << text;
    EXPECT_EQ(card.error(), expected);
  }
}

TEST(CardJson, RoundTripsThroughSortedJson) {
  // The text field sets all its optional texts and turns both flags away from their defaults, so a
  // reader that fell back on defaults would fail the comparison.
  Card card{1,
            {TextField{"t", "Head", "L", "P", true, false, "V"},
             Choice{"c", std::nullopt, "Q", {"a", "b"}, true},
             EmailDraft{"d", {"x@y.z"}, {"c@d.e"}, "S", "B"}},
            "fallback"};
  // Through a generic (sorted) JSON object, and through the ordered text.
  auto from_json = card_from_json(card_to_json(card));
  ASSERT_TRUE(from_json.ok());
  EXPECT_EQ(*from_json, card);
  auto from_text = card_from_json_text(card_json_text(card));
  ASSERT_TRUE(from_text.ok());
  EXPECT_EQ(*from_text, card);
  // skipped_all is true although "t" holds a value. The reader keeps both as given;
  // parse_card_answers is what refuses that pair.
  CardAnswers answers{{{"t", "v", false}, {"c", std::nullopt, true}}, true};
  auto read = answers_from_json(answers_to_json(answers));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, answers);
}

}  // namespace
}  // namespace qm::ui
