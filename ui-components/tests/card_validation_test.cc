/*
 * Checks the rules a component and a whole card must meet, and the exact wording of the refusals.
 * validate_card judges one JSON component against a list of permitted kinds, email_draft_component
 * judges a subject and body on their own, and build_card takes finished components and adds the
 * rules that span a card: at least one component, unique ids and a limit on stored size. Messages
 * begin with the path of the field at fault, such as components[0].label.
 */
#include "ui-components/card_validation.h"

#include <gtest/gtest.h>

#include "ui-components/card_json.h"

namespace qm::ui {
namespace {

constexpr std::string_view kAll[] = {"text_field", "choice", "email_draft"};

// Gives an empty string for a valid component. The path passed in becomes the prefix of the
// messages, and header_required lets a test demand a header, which is optional otherwise.
std::string validate(const std::string& json, bool header_required = false) {
  auto result = validate_card(Json::parse(json), "components[0]", kAll, header_required);
  return result.ok() ? "" : result.error();
}

// Each case expects one message, even where the JSON has more than one fault. A choice with an
// empty id and no options is refused for the id, and a text field with a wrong multiline and no
// label is refused for multiline. Changing the order of the checks would therefore change the
// expected texts.
TEST(ValidateCard, Messages) {
  // Some bounds are easy to miss here. Missing options count as 0, both 2 and 6 options pass, and
  // "Yes" beside "yes" is no repeat because options compare by exact text. A line break in a value
  // passes only with multiline set. A null kind or to counts as missing. Placeholder positions
  // count from zero: in "Hi [[x" the brackets open at character 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])",
       "components[0] must be an object, not a list; write it as {\"kind\": \u2026, \"id\": "
       "\u2026, \u2026}"},
      {R"({"id":"x"})",
       "components[0].kind is missing; set it to one of text_field, choice, email_draft"},
      {R"({"kind":null})",
       "components[0].kind is missing; set it to one of text_field, choice, email_draft"},
      {R"({"kind":3})",
       "components[0].kind must be text naming one of text_field, choice, email_draft, not a "
       "number"},
      {R"({"kind":"Choice"})",
       "components[0].kind \"Choice\" is not a component here; use one of text_field, choice, "
       "email_draft"},
      {R"({"kind":"text_field","id":"t","label":"L","options":["a","b"]})",
       "components[0].options is not a field of text_field; its fields are kind, id, header, "
       "label, placeholder, multiline, required, value. Drop it."},
      {R"({"kind":"email_draft","id":"d","header":"H","to":[],"subject":"s","body":"b"})",
       "components[0].header is not a field of email_draft; its fields are kind, id, to, cc, "
       "subject, body, attachments. Drop it."},
      {R"({"kind":"choice","id":"","label":"L"})",
       "components[0].id is empty; write some text, or leave the field out where it is optional"},
      {R"({"kind":"choice","id":"a b","label":"L"})",
       "components[0].id \"a b\" is not a valid id; use 1 to 40 letters, digits, _ or - "
       "(\"tone\", \"client_name\")"},
      {R"({"kind":"choice","id":"c","label":"L"})",
       "components[0].options has 0 options; a choice takes 2 to 6. Add options, or ask with a "
       "text_field instead."},
      {R"({"kind":"choice","id":"c","label":"L","options":["a"]})",
       "components[0].options has 1 options; a choice takes 2 to 6. Add options, or ask with a "
       "text_field instead."},
      {R"({"kind":"choice","id":"c","label":"L","options":["a","b","c","d","e","f","g"]})",
       "components[0].options has 7 options; a choice takes 2 to 6. Keep the likeliest ones; "
       "the user can still type another answer."},
      {R"({"kind":"choice","id":"c","label":"L","options":["Yes","yes"]})", ""},
      {R"({"kind":"choice","id":"c","label":"L","options":["a","b","c","d","e","f"]})", ""},
      {R"({"kind":"choice","id":"c","label":"L","options":["Yes","No","Yes"]})",
       "components[0].options[2] repeats components[0].options[0] (\"Yes\"); give each option "
       "once"},
      {R"({"kind":"text_field","id":"t","label":"L","value":"a\nb"})",
       "components[0].value must be one line; remove the line break or tab"},
      {R"({"kind":"text_field","id":"t","label":"L","multiline":true,"value":"a\nb"})", ""},
      {R"({"kind":"text_field","id":"t","multiline":"yes"})",
       "components[0].multiline must be true or false, not text"},
      {R"({"kind":"text_field","id":"t","label":"Do you approve?"})",
       "components[0].label says \"approve\", which only Quenmoor's own approval card says. A "
       "card can't approve or deny anything: every action still stops at its own approval card. "
       "Ask in other words, or leave the question out and make the call, which raises that "
       "card."},
      {R"({"kind":"email_draft","id":"d","subject":"s","body":"b"})",
       "components[0].to is missing; list the recipients, or [] for none"},
      {R"({"kind":"email_draft","id":"d","to":null,"subject":"s","body":"b"})",
       "components[0].to is missing; list the recipients, or [] for none"},
      {R"({"kind":"email_draft","id":"d","to":[],"subject":"s","body":"b"})", ""},
      {R"({"kind":"email_draft","id":"d","to":[],"subject":"Re [[x]]","body":"b"})",
       "components[0].subject holds [[; placeholders go in the body only. Write the subject "
       "without one."},
      {R"({"kind":"email_draft","id":"d","to":[],"subject":"s","body":"Hi [[x"})",
       "components[0].body has a [[ with no ]] after it at character 3 (\"[[x\"). Write each "
       "missing fact as [[Label]]: a short label on one line, no brackets inside, such as "
       "[[Client name]]; or remove the [[."},
  };
  for (const auto& [json, expected] : cases) EXPECT_EQ(validate(json), expected) << json;
}

TEST(ValidateCard, IdLengthAndHeaderRequirement) {
  const std::string id40(40, 'a');
  // The id limit is tested on both sides: 40 letters pass, and the "a" put before the closing
  // quote of the next case makes 41.
  EXPECT_EQ(validate(R"({"kind":"text_field","id":")" + id40 + R"(","label":"L"})"), "");
  EXPECT_NE(validate(R"({"kind":"text_field","id":")" + id40 + R"(a","label":"L"})"), "");
  EXPECT_EQ(validate(R"({"kind":"text_field","id":"t","label":"L"})", true),
            "components[0].header is missing; add it");
  // The reserved word is found whatever its case, and the message gives it in lower case. The
  // header is checked as well as the label.
  EXPECT_EQ(validate(R"({"kind":"text_field","id":"t","header":"Approved","label":"L"})"),
            "components[0].header says \"approved\", which only Quenmoor's own approval card "
            "says. A card can't approve or deny anything: every action still stops at its own "
            "approval card. Ask in other words, or leave the question out and make the call, "
            "which raises that card.");
}

TEST(EmailDraftComponent, ChecksSubjectThenBody) {
  // No path is passed to email_draft_component, so its messages begin with the bare field name. An
  // absent subject is accepted.
  auto message = [](const std::optional<std::string>& subject, const std::string& body) {
    auto s = email_draft_component(subject, body);
    return s.ok() ? "" : s.error();
  };
  EXPECT_EQ(message("Hello", "Dear [[Name]],"), "");
  EXPECT_EQ(message(std::nullopt, "Dear [[Name]],"), "");
  EXPECT_EQ(message("[[x]]", "b"),
            "subject holds [[; placeholders go in the body only. Write the subject without one.");
  EXPECT_EQ(message("a\nb", "b"), "subject must be one line; remove the line break or tab");
  // A body of one space counts as empty.
  EXPECT_EQ(message(std::nullopt, " "),
            "body is empty; write some text, or leave the field out where it is optional");
  // The 29 characters compared are the start of the message; the advice after them isn't pinned
  // here.
  EXPECT_EQ(message(std::nullopt, "[[]]").substr(0, 29), "body has an empty placeholder");
}

TEST(BuildCard, EmptyDuplicateAndSizeLimit) {
  EXPECT_EQ(build_card({}).error(), "a card needs at least one component");
  TextField a{"same", std::nullopt, "First", std::nullopt, false, true, std::nullopt};
  TextField b{"same", std::nullopt, "Second", std::nullopt, false, true, std::nullopt};
  // The later component is the one refused, and the message points back to the first holder of the
  // id.
  EXPECT_EQ(build_card({a, b}).error(),
            "components[1].id \"same\" is already the id of components[0]; give each one its "
            "own id");
  // build_card also applies the single-component rules to typed values, naming the component by
  // its position. That is why one option fails here at index 1.
  Choice bad{"c", std::nullopt, "L", {"a"}, true};
  EXPECT_EQ(build_card({a, bad}).error().substr(0, 35), "components[1].options has 1 options");

  // Drafts whose body appears twice (body and fallback); the id, written
  // once, steps the size by one byte.
  const auto card_of = [](size_t id_len, size_t body_len) {
    std::vector<Component> drafts;
    for (int i = 0; i < 3; ++i) {
      // Adding i to 'a' starts the ids with a, b and c, so they stay distinct whatever is appended
      // later.
      drafts.push_back(
          EmailDraft{std::string(id_len, 'a' + i), {}, {}, "s", std::string(body_len, 'x')});
    }
    return drafts;
  };
  // Measures the stored text with bodies of one character. The tests below work out from it how
  // much to add, so they don't depend on the size of the fixed JSON around the bodies.
  const size_t one = card_json_text(*assemble_card(card_of(1, 1), "components")).size();
  // Each body character adds 6 bytes (three drafts, body and fallback).
  const size_t gap = kMaxCardBytes - one;
  // Whole steps of 6 bytes go into the bodies and the remainder into the ids. If one were 414, gap
  // would be 65122, which is 6 × 10853 + 4: bodies of 10854 characters and 4 extra id letters give
  // 414 + 65118 + 4 = 65536.
  const size_t body = 1 + gap / 6;
  const size_t id_extra = gap % 6;  // spread over the ids
  ASSERT_LE(id_extra, 5u);
  std::vector<Component> exact = card_of(1, body);
  // The letters go round the three drafts, so with at most 5 of them no id grows by more than two.
  for (size_t i = 0; i < id_extra; ++i) std::get<EmailDraft>(exact[i % 3]).id += "z";
  auto ok = build_card(exact);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(card_json_text(*ok).size(), kMaxCardBytes);
  // An id is stored once and isn't part of the fallback, so this letter adds a single byte and
  // takes the card from 65536 to 65537.
  std::get<EmailDraft>(exact[2]).id += "q";
  auto over = build_card(exact);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(),
            "this card is 65537 bytes once stored; a card holds at most 65536. Shorten the "
            "longest fields.");
}

}  // namespace
}  // namespace qm::ui
