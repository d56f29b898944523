/*
 * Checks the plain-text form of components and the JSON that reports a user's answers.
 * component_text writes one component, card_fallback_text joins such texts with blank lines, and
 * render_card_answers pairs each answer with the header and question found under its id.
 */
#include "ui-components/card_text.h"

#include <gtest/gtest.h>

namespace qm::ui {
namespace {

TEST(ComponentText, Forms) {
  EXPECT_EQ(component_text(
                TextField{"t", std::nullopt, "Label", std::nullopt, false, true, std::nullopt}),
            "Label");
  // The header goes before the label and the prefilled value gets a line of its own, but the
  // placeholder "ph" is left out.
  EXPECT_EQ(component_text(TextField{"t", "Head", "Label", "ph", false, false, "Pre"}),
            "Head: Label (optional)\nSuggested: Pre");
  EXPECT_EQ(component_text(Choice{"c", std::nullopt, "Q", {"A", "B", "C"}, true}),
            "Q\nOptions: A / B / C, or another answer");
  EXPECT_EQ(component_text(Choice{"c", "H", "Q", {"A", "B"}, false}), "H: Q\nOptions: A / B");
  // Empty recipient lists drop their To and Cc lines altogether.
  EXPECT_EQ(component_text(EmailDraft{"d", {}, {}, "Subj", "Body"}),
            "Email draft\nSubject: Subj\n\nBody");
  EXPECT_EQ(component_text(EmailDraft{"d", {"a@x", "b@x"}, {"c@x"}, "S", "B"}),
            "Email draft\nTo: a@x, b@x\nCc: c@x\nSubject: S\n\nB");
  const std::vector<Component> three = {
      TextField{"a", std::nullopt, "A", std::nullopt, false, true, std::nullopt},
      TextField{"b", std::nullopt, "B", std::nullopt, false, true, std::nullopt},
      TextField{"c", std::nullopt, "C", std::nullopt, false, true, std::nullopt}};
  EXPECT_EQ(card_fallback_text(three), "A\n\nB\n\nC");
}

TEST(RenderCardAnswers, SkippedAndUnknown) {
  Card card;
  card.components = {TextField{"a", "H", "Q", std::nullopt, false, true, std::nullopt},
                     EmailDraft{"d", {}, {}, "S", "B"}};
  // An entry is rendered as skipped when it has no value or its flag is set, even with "x" beside
  // it; skipped_all alone doesn't do this to "v". "gone" matches no component and "d" is a draft,
  // so both keep their answer with a null header and an empty question.
  const Json rendered = render_card_answers(
      card,
      CardAnswers{
          {{"a", std::nullopt, false}, {"a", "x", true}, {"gone", "v", false}, {"d", "v", false}},
          true});
  EXPECT_EQ(
      rendered.dump(),
      R"({"answers":[{"answer":"skipped: continue with a placeholder","header":"H","id":"a","question":"Q"},)"
      R"({"answer":"skipped: continue with a placeholder","header":"H","id":"a","question":"Q"},)"
      R"({"answer":"v","header":null,"id":"gone","question":""},)"
      R"({"answer":"v","header":null,"id":"d","question":""}],"skipped_all":true})");
}

}  // namespace
}  // namespace qm::ui
