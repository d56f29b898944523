/*
 * Pins down how edit operations travel from tool JSON to the engine, and the exact sentences given
 * on the way. A list is read into OpArg values, and each is checked and turned into a
 * docx::Decision or a docx::Replacement. Separate helpers word the labels, settle the author name
 * and read which changes of a card were kept. The pane's own route ends in the same kind of
 * Decision but has its own refusals.
 */
#include "docx_tools/operations.h"

#include <gtest/gtest.h>

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::docx_tools::operations_test {
namespace {

// Folds a result into one string, so a table can expect success as "(ok)" beside the exact refusal
// texts.
std::string failure(const docx::DResult<std::vector<OpArg>>& r) {
  return r.ok() ? "(ok)" : r.error().message;
}

// Writes all six keys, so an N argument becomes an explicit null and not an absent key; cases that
// need absence build their Json by hand.
Json op(const char* kind, Json paragraph, Json quote, Json with, Json change, Json author) {
  return Json{{"op", kind},   {"paragraph", paragraph}, {"quote", quote},
              {"with", with}, {"change", change},       {"author", author}};
}
const Json N = nullptr;

TEST(EditOperations, ReadingAndChecks) {
  // An entry of the wrong type gets the sentence about the list's shape, a readable one a sentence
  // about its own operation. In the object form absent and extra keys pass; the array form is
  // positional and needs all six places, so five elements are refused. An empty "with" is
  // accepted: it replaces the quote with nothing.
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "operations is required"},
      {Json{{"operations", "x"}},
       "operations must be a list of {op, paragraph, quote, with, change, author}"},
      {Json{{"operations", Json::array({3})}},
       "operations must be a list of {op, paragraph, quote, with, change, author}"},
      {Json{{"operations", Json::array({Json{{"op", "replace"}, {"quote", 4}}})}},
       "operations must be a list of {op, paragraph, quote, with, change, author}"},
      {Json{{"operations", Json::array({Json::array({"accept", N, N, N, "c1"})})}},
       "operations must be a list of {op, paragraph, quote, with, change, author}"},
      {Json{{"operations", Json::array()}}, "give at least one operation"},
      {Json{{"operations", Json::array({op("replace", "p1", "a", "b", "c1", N)})}},
       "replace takes paragraph, quote and with, not change or author"},
      {Json{{"operations", Json::array({op("replace", N, "a", "b", N, N)})}},
       "replace needs a paragraph id"},
      {Json{{"operations", Json::array({op("replace", "p2", N, "b", N, N)})}},
       "replace needs a quote"},
      {Json{{"operations", Json::array({op("replace", "p2", "a", N, N, N)})}},
       "replace needs the new text (with)"},
      {Json{{"operations", Json::array({op("replace", "p2", "a", "", N, N)})}}, "(ok)"},
      {Json{{"operations", Json::array({op("reject", N, "q", N, "c3", N)})}},
       "reject takes change or author, not paragraph, quote or with"},
      {Json{{"operations", Json::array({op("accept", N, N, N, "all", "Ann")})}},
       "accept takes either a change id (or \"all\") or an author, not both"},
      {Json{{"operations", Json::array({op("accept", N, N, N, N, N)})}},
       "accept takes either a change id (or \"all\") or an author, not both"},
      {Json{{"operations", Json::array({op("Replace", "p1", "a", "b", N, N)})}},
       "unknown operation Replace; use replace, accept or reject"},
      {Json{{"operations", Json::array({Json{{"op", "accept"}, {"change", "all"}, {"extra", 1}}})}},
       "(ok)"},
      {Json{{"operations", Json::array({Json::array({"accept", N, N, N, "c1", N})})}}, "(ok)"},
  };
  for (const auto& [args, want] : cases)
    EXPECT_EQ(failure(parse_edit_operations(args)), want) << args.dump();
}

TEST(EditOperations, CountLimits) {
  // The same list is tried at 100 entries and again after one more, which holds both sides of the
  // limit: 100 passes and 101 is refused.
  Json ops = Json::array();
  for (int i = 0; i < 100; ++i) ops.push_back(op("accept", N, N, N, "c1", N));
  EXPECT_EQ(failure(parse_edit_operations(Json{{"operations", ops}})), "(ok)");
  ops.push_back(op("accept", N, N, N, "c1", N));
  EXPECT_EQ(failure(parse_edit_operations(Json{{"operations", ops}})),
            "give at most 100 operations in one call");
}

TEST(EditOperations, ArraysAndObjectsReadAlikeAndWriteSixKeys) {
  auto a = read_op_arg(Json::array({"replace", "p1", "x", "y", N, N}));
  auto b = read_op_arg(Json{{"op", "replace"}, {"paragraph", "p1"}, {"quote", "x"}, {"with", "y"}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(*a, *b);
  // Writing back gives six keys, with null for the change and author that the input had no value
  // for.
  EXPECT_EQ(op_arg_json(*a), op("replace", "p1", "x", "y", N, N));
  // An empty text is a value; only null and absence are none.
  auto c = read_op_arg(Json{{"op", "replace"}, {"paragraph", "p1"}, {"quote", "x"}, {"with", ""}});
  auto d = read_op_arg(Json{{"op", "replace"}, {"paragraph", "p1"}, {"quote", "x"}});
  ASSERT_TRUE(c.ok() && d.ok());
  EXPECT_FALSE(*c == *d);
}

TEST(EditOperations, ConversionToTheEngine) {
  auto all = check_edit_operation({"reject", {}, {}, {}, "all", {}});
  ASSERT_TRUE(all.ok());
  const auto& d = std::get<docx::Decision>(*all);
  EXPECT_EQ(d.verdict, docx::Verdict::Reject);
  EXPECT_EQ(d.target.kind, docx::DecisionTarget::Kind::All);
  // An empty change id still counts as given, so it becomes a Change target instead of being
  // refused as missing.
  auto empty_id = check_edit_operation({"accept", {}, {}, {}, "", {}});
  ASSERT_TRUE(empty_id.ok());
  EXPECT_EQ(std::get<docx::Decision>(*empty_id).target.kind, docx::DecisionTarget::Kind::Change);
  auto by = check_edit_operation({"accept", {}, {}, {}, {}, "Ann Lee"});
  ASSERT_TRUE(by.ok());
  EXPECT_EQ(std::get<docx::Decision>(*by).target.value, "Ann Lee");
  auto rep = check_edit_operation({"replace", "p2", "a", "b", {}, {}});
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(std::get<docx::Replacement>(*rep).with, "b");
}

TEST(EditOperations, PaneDecisions) {
  // Verdicts match by exact case. Naming neither a change nor an author and naming both get the
  // same sentence, because a decision takes exactly one of them.
  EXPECT_EQ(check_decision_target("Accept", "c1", std::nullopt).error().message,
            "unknown decision Accept");
  EXPECT_EQ(check_decision_target("accept", std::nullopt, std::nullopt).error().message,
            "a decision names a change or an author");
  EXPECT_EQ(check_decision_target("reject", "c1", "Ann").error().message,
            "a decision names a change or an author");
  auto all = check_decision_target("reject", "all", std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(std::get<docx::Decision>(*all).target.kind, docx::DecisionTarget::Kind::All);
  EXPECT_EQ(std::get<docx::Decision>(*all).verdict, docx::Verdict::Reject);
}

TEST(EditOperations, Labels) {
  const std::pair<OpArg, std::string> cases[] = {
      {{"replace", "p4", "the \"old\" text", "new", {}, {}},
       "In p4, change \"the \\\"old\\\" text\" to \"new\""},
      {{"replace", "p1", "a\\b\tc\r\nd", std::string("e\0f\x01g\u00e9\x7f", 8), {}, {}},
       "In p1, change \"a\\\\b\\tc\\r\\nd\" to \"e\\0f\\u{1}g\u00e9\\u{7f}\""},
      {{"accept", {}, {}, {}, "all", {}}, "Accept every tracked change Quenmoor can decide"},
      {{"reject", {}, {}, {}, "c3", {}}, "Reject change c3"},
      {{"reject", {}, {}, {}, {}, "Ann Lee"}, "Reject every change by Ann Lee"},
      {{"accept", {}, {}, {}, {}, {}}, "Accept"},
  };
  for (const auto& [o, want] : cases) EXPECT_EQ(operation_label(o), want);
}

TEST(EditOperations, AuthorNames) {
  // An unset or blank setting gives the default name, and the trim also takes U+3000 and U+00A0.
  // EF BF BE is U+FFFE, which XML does not allow, and FF is not valid UTF-8; once FF is gone from
  // the last case, the space before it is at the end and is trimmed too.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Quenmoor"},
      {"  Ann Lee ", "Ann Lee"},
      {"   ", "Quenmoor"},
      {"\u3000Bo\u00a0", "Bo"},
      // Characters XML cannot hold go before the trim, so nothing is left.
      {std::string("\x01\x1b ", 3), "Quenmoor"},
      {std::string("Ann\x07 Lee\xEF\xBF\xBE", 11), "Ann Lee"},
      {std::string(" Ann \xFF", 6), "Ann"},
  };
  for (const auto& [setting, want] : cases)
    EXPECT_EQ(docx_author_name(setting), want) << setting.value_or("(unset)");
}

TEST(EditOperations, CardChoices) {
  // A choice lists zero-based indexes, here out of 3 changes, so 0 to 2 are in range. They have to
  // rise strictly: [0, 0] repeats, [2, 1] runs backwards and [3] is past the end, all refused in
  // the same words. An empty list is well formed but has its own sentence.
  const std::pair<Json, std::string> cases[] = {
      {Json::array({0, 0}), "the card's choice does not match its changes, so nothing was saved"},
      {Json::array({2, 1}), "the card's choice does not match its changes, so nothing was saved"},
      {Json::array({3}), "the card's choice does not match its changes, so nothing was saved"},
      {Json::array(), "every change was unticked, so nothing was saved"},
      {Json("all"), "the card's choice is not a list of changes"},
      {Json::array({-1}), "the card's choice is not a list of changes"},
      {Json::array({0.5}), "the card's choice is not a list of changes"},
      {Json::array({0, 2}), "(ok)"},
      {Json::array({1}), "(ok)"},
  };
  for (const auto& [choice, want] : cases) {
    auto r = read_card_choice(choice, 3);
    EXPECT_EQ(r.ok() ? "(ok)" : r.error().message, want) << choice.dump();
  }
  EXPECT_EQ(*read_card_choice(Json::array({0, 2}), 3), (std::vector<uint64_t>{0, 2}));
}

}  // namespace
}  // namespace qm::docx_tools::operations_test
