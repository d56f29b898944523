/*
 * Checks the ask_user tool from its arguments to its result. questions_from_arguments turns one to
 * four questions into a card, ask_user_input_schema describes the same arguments as a JSON schema,
 * and answers_result joins the user's answers with the questions of that card. The limits appear
 * in both the schema and the refusals, so a change to one has to be made in the other.
 */
#include "ui-components/questions.h"

#include <gtest/gtest.h>

#include "ui-components/card_json.h"

namespace qm::ui {
namespace {

std::string question_refusal(const std::string& json) {
  auto card = questions_from_arguments(Json::parse(json));
  return card.ok() ? "" : card.error();
}

// A valid text field in which only the id varies, so several can share a card.
std::string question(const std::string& id) {
  return R"({"kind":"text_field","id":")" + id + R"(","header":"Name","label":"Client name?"})";
}

TEST(QuestionsFromArguments, Refusals) {
  // Questions are stricter than components elsewhere: a header is required and email_draft isn't
  // permitted. The kind is judged first, so the draft is refused for it and not for its missing
  // fields. Faults in the outer object carry no path, while those in a question begin with its
  // index, as in questions[2].id.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([])",
       "arguments must be an object, not a list; write it as {\"kind\": \u2026, \"id\": \u2026, "
       "\u2026}"},
      {R"("hi")",
       "arguments must be an object, not text; write it as {\"kind\": \u2026, \"id\": \u2026, "
       "\u2026}"},
      {R"({"questions":[)" + question("a") + R"(],"extra":1})",
       "extra is not a field of ask_user; its fields are questions. Drop it."},
      {R"({})", "questions is missing; pass 1 to 4 questions"},
      {R"({"questions":null})", "questions is missing; pass 1 to 4 questions"},
      {R"({"questions":"x"})", "questions must be a list, not text"},
      {R"({"questions":[]})",
       "questions has 0; ask_user takes 1 to 4. Ask only what you cannot find or reasonably "
       "assume."},
      {R"({"questions":[)" + question("a") + "," + question("b") + "," + question("c") + "," +
           question("d") + "," + question("e") + "]}",
       "questions has 5; ask_user takes 1 to 4. Ask only what you cannot find or reasonably "
       "assume."},
      {R"({"questions":[{"kind":"text_field","id":"a","label":"L"}]})",
       "questions[0].header is missing; add it"},
      {R"({"questions":[{"kind":"email_draft","id":"a"}]})",
       "questions[0].kind \"email_draft\" is not a component here; use one of text_field, "
       "choice"},
      {R"({"questions":[)" + question("a") + "," + question("b") + "," + question("a") + "]}",
       "questions[2].id \"a\" is already the id of questions[0]; give each one its own id"},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(question_refusal(json), expected) << json;
}

TEST(QuestionsFromArguments, BuildsTheCard) {
  EXPECT_EQ(question_refusal(R"({"questions":[)" + question("a") + "]}"), "");
  // Four questions are the most that pass. The choice leaves allow_other out, which reads as true,
  // so its fallback ends with "or another answer".
  auto card = questions_from_arguments(Json::parse(
      R"({"questions":[)" + question("a") + "," + question("b") + "," + question("c") + "," +
      R"({"kind":"choice","id":"tone","header":"Tone","label":"Which tone?","options":["Warm","Formal"]}]})"));
  ASSERT_TRUE(card.ok()) << card.error();
  EXPECT_EQ(card->catalogue_version, 1u);
  ASSERT_EQ(card->components.size(), 4u);
  EXPECT_EQ(card->fallback,
            "Name: Client name?\n\nName: Client name?\n\nName: Client name?\n\nTone: Which "
            "tone?\nOptions: Warm / Formal, or another answer");
}

TEST(AskUserSchema, Shape) {
  const Json schema = ask_user_input_schema();
  EXPECT_EQ(schema["required"], Json::array({"questions"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  const Json& questions = schema["properties"]["questions"];
  EXPECT_EQ(questions["minItems"], 1);
  EXPECT_EQ(questions["maxItems"], 4);
  const Json& item = questions["items"];
  // One item schema serves both kinds, so options isn't listed as required although a choice
  // without any is refused later.
  EXPECT_EQ(item["required"], Json::array({"kind", "id", "header", "label"}));
  EXPECT_EQ(item["properties"]["kind"]["enum"], Json::array({"text_field", "choice"}));
  EXPECT_EQ(item["properties"]["options"]["items"]["maxLength"], 60);
  // The eight fields of a text field plus options and allow_other, with the shared ones counted
  // once.
  EXPECT_EQ(item["properties"].size(), 10u);
  // Searches the whole serialized schema, so the word may not turn up in a key or in a value.
  EXPECT_EQ(schema.dump().find("description"), std::string::npos);
}

TEST(AnswersResult, RendersWithTheQuestions) {
  auto card = questions_from_arguments(Json::parse(R"({"questions":[)" + question("a") + "]}"));
  ASSERT_TRUE(card.ok());
  // The answer holds only the id "a"; header and question text come from the card.
  const Json result = answers_result(CardAnswers{{{"a", "Acme", false}}, false}, *card);
  EXPECT_EQ(
      result.dump(),
      R"({"answers":[{"answer":"Acme","header":"Name","id":"a","question":"Client name?"}],"skipped_all":false})");
}

}  // namespace
}  // namespace qm::ui
