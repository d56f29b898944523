/*
 * Checks how tracked changes in a Word document are accepted or rejected, alone and in one call
 * with text replacements. The tests build a package in memory from hand-written paragraphs, hand
 * it or its parsed form to the engine with a list of decisions, and compare the returned XML, the
 * reparsed document, the reported lists or the error with what they expect. A decision names one
 * change, one author or all changes, and the small builders at the top make each form. Change
 * names count from c1, while the verdict map and the touched paragraphs count from zero.
 */
#include <gtest/gtest.h>

#include "docx/edit.h"
#include "docx_fixture.h"

namespace qm::docx {
namespace {

using namespace testing;

Decision accept(std::string id) {
  return {{DecisionTarget::Kind::Change, std::move(id)}, Verdict::Accept};
}
Decision reject(std::string id) {
  return {{DecisionTarget::Kind::Change, std::move(id)}, Verdict::Reject};
}
Decision all(Verdict v) { return {{DecisionTarget::Kind::All, ""}, v}; }
Decision by(std::string author, Verdict v) {
  return {{DecisionTarget::Kind::Author, std::move(author)}, v};
}

std::string body_of(const std::string& package) {
  // Cuts by length without comparing, so the package must open and its document part must still
  // begin with kDocOpen and end with kDocClose; callers assert success first.
  std::string xml = document_of(package);
  return xml.substr(kDocOpen.size(), xml.size() - kDocOpen.size() - kDocClose.size());
}

// Four changes in two paragraphs: c1 inserted by Ann, c2 deleted by Bo, c3 inserted by "ann" in
// lower case, and c4, a move by Ann that the engine leaves undecided. The differing case of the
// name lets tests tell the two authors apart.
const std::string kMixed =
    "<w:p><w:r><w:t xml:space=\"preserve\">Keep </w:t></w:r>"
    "<w:ins w:id=\"1\" w:author=\"Ann\"><w:r><w:rPr><w:b/></w:rPr><w:t>added</w:t></w:r></w:ins>"
    "<w:del w:id=\"2\" w:author=\"Bo\"><w:r><w:delText xml:space=\"preserve\"> "
    "gone</w:delText></w:r></w:del></w:p>"
    "<w:p><w:ins w:id=\"3\" w:author=\"ann\"><w:r><w:t>second</w:t></w:r></w:ins>"
    "<w:moveTo w:id=\"4\" w:author=\"Ann\"><w:r><w:t>moved</w:t></w:r></w:moveTo></w:p>";

TEST(DecideChanges, AcceptedInsertionKeepsItsRunsByteForByte) {
  auto result = decide_changes(package_with(kMixed), {accept("c1")});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  // A match at offset 0 makes this a prefix check: the w:ins wrapper is gone, its run kept its
  // properties, and the undecided deletion still follows.
  EXPECT_EQ(body_of(result->package)
                .find("<w:p><w:r><w:t xml:space=\"preserve\">Keep </w:t></w:r>"
                      "<w:r><w:rPr><w:b/></w:rPr><w:t>added</w:t></w:r><w:del w:id=\"2\""),
            0u);
  ASSERT_EQ(result->decided.size(), 1u);
  EXPECT_EQ(result->decided[0].id, "c1");
}

TEST(DecideChanges, RejectedDeletionComesBackAsText) {
  auto result = decide_changes(package_with(kMixed), {reject("c2")});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  const std::string body = body_of(result->package);
  // The leading </w:ins> shows that c1 stays tracked while the deleted run returns with w:delText
  // renamed to w:t.
  EXPECT_NE(body.find("</w:ins><w:r><w:t xml:space=\"preserve\"> gone</w:t></w:r></w:p>"),
            std::string::npos)
      << body;
  // This search also matches w:delText, so it covers both the wrapper and the text element.
  EXPECT_EQ(body.find("w:del"), std::string::npos);
  EXPECT_EQ(parsed_package(result->package).paragraphs[0].text, "Keep added gone");
}

// Text that a decision turns into ordinary runs keeps its white space at
// either end in an office suite only when it says so; text without such
// space, and an element that already says how, are left as they were.
TEST(DecideChanges, DecidedTextKeepsItsSpaceAtEitherEnd) {
  // Holds a trailing space, a leading space, a leading tab, a text with no outer space, and one
  // that already carries an xml:space value.
  const std::string body =
      "<w:p><w:ins w:id=\"1\" w:author=\"Ann\"><w:r><w:t>added </w:t><w:tab/><w:t>plain</w:t>"
      "<w:t xml:space=\"default\"> said</w:t></w:r></w:ins>"
      "<w:del w:id=\"2\" w:author=\"Bo\"><w:r><w:rPr><w:i/></w:rPr><w:delText> gone"
      "</w:delText><w:delText>\tand</w:delText></w:r></w:del>"
      "<w:del w:id=\"3\" w:author=\"Bo\"><w:r><w:delText> kept out</w:delText></w:r></w:del>"
      "</w:p>";
  // Each wanted string runs on into the markup that follows, which pins the neighbour too. In the
  // last case accepting deletion c3 removes its run, so the restored text is followed directly by
  // the paragraph's end.
  const std::tuple<std::vector<Decision>, std::string> cases[] = {
      {{accept("c1")},
       "<w:p><w:r><w:t xml:space=\"preserve\">added </w:t><w:tab/><w:t>plain</w:t>"
       "<w:t xml:space=\"default\"> said</w:t></w:r><w:del w:id=\"2\""},
      {{reject("c2")},
       "</w:ins><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\"> gone</w:t>"
       "<w:t xml:space=\"preserve\">\tand</w:t></w:r><w:del w:id=\"3\""},
      {{reject("c2"), accept("c3")}, "<w:t xml:space=\"preserve\">\tand</w:t></w:r></w:p>"},
  };
  for (const auto& [decisions, want] : cases) {
    auto result = decide_changes(package_with(body), decisions);
    ASSERT_TRUE(result.ok()) << result.error().full_text();
    const std::string written = body_of(result->package);
    EXPECT_NE(written.find(want), std::string::npos) << want << "\n" << written;
  }
}

TEST(DecideChanges, AllLeavesWhatOnlyWordMayDecide) {
  // Both decisions select c1 with the same verdict, which is no conflict, and c1 is still listed
  // once: three decided changes, not four.
  auto result =
      decide_changes(package_with(kMixed), {all(Verdict::Accept), by("Ann", Verdict::Accept)});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  ASSERT_EQ(result->decided.size(), 3u);
  EXPECT_EQ(result->decided[2].id, "c3");
  // The move is covered by both decisions as well, yet it is reported once and stays in the
  // document as a tracked change.
  ASSERT_EQ(result->left_for_word.size(), 1u);
  EXPECT_EQ(result->left_for_word[0].id, "c4");
  EXPECT_EQ(result->left_for_word[0].reason, "it is a move");
  auto after = parsed_package(result->package);
  ASSERT_EQ(after.changes.size(), 1u);
  EXPECT_EQ(after.changes[0].kind, ChangeKind::MoveTo);
}

TEST(DecideChanges, DecidedListIsInDocumentOrder) {
  // The decisions are given as c3, c1, c2, so a list that merely echoed the input order would fail
  // here.
  auto result = decide_changes(package_with(kMixed), {reject("c3"), accept("c1"), reject("c2")});
  ASSERT_TRUE(result.ok()) << result.error().full_text();
  ASSERT_EQ(result->decided.size(), 3u);
  EXPECT_EQ(result->decided[0].id, "c1");
  EXPECT_EQ(result->decided[1].id, "c2");
  EXPECT_EQ(result->decided[1].verdict, Verdict::Reject);
  EXPECT_EQ(result->decided[2].id, "c3");
}

TEST(DecideChanges, RefusalsTable) {
  // A move and a formatting change, neither of which the engine decides, so that even "all" finds
  // nothing to do.
  const std::string word_only =
      "<w:p><w:moveFrom w:id=\"1\"><w:r><w:delText>m</w:delText></w:r></w:moveFrom>"
      "<w:r><w:rPr><w:rPrChange w:id=\"2\"/></w:rPr><w:t>f</w:t></w:r></w:p>";
  // Ids and author names are matched with their case, so C1 and ANN find nothing. Naming the move
  // c4 directly is refused, whereas "all" skips it. Opposite verdicts on c1 are refused in either
  // order, even when one of them comes from "all".
  const std::tuple<std::string, std::vector<Decision>, std::string> cases[] = {
      {kMixed, {}, "no decisions given"},
      {kMixed, {accept("c9")}, "there is no change c9 (check it against read_docx)"},
      {kMixed, {accept("C1")}, "there is no change C1 (check it against read_docx)"},
      {kMixed, {accept("c4")}, "c4: Open in Word to decide this change (it is a move)"},
      {kMixed, {by("ANN", Verdict::Accept)}, "there is no change by ANN that Quenmoor can decide"},
      {kMixed, {by("", Verdict::Accept)}, "there is no change by  that Quenmoor can decide"},
      {word_only, {all(Verdict::Accept)}, "there is no change that Quenmoor can decide"},
      {kMixed,
       {reject("c1"), all(Verdict::Accept)},
       "c1 is both accepted and rejected; decide it once"},
      {kMixed,
       {all(Verdict::Accept), reject("c1")},
       "c1 is both accepted and rejected; decide it once"},
  };
  for (const auto& [body, decisions, want] : cases) {
    auto result = decide_changes(package_with(body), decisions);
    ASSERT_FALSE(result.ok()) << want;
    EXPECT_EQ(result.error().message, want);
  }
  // Choosing c3 twice with the same verdict is allowed; the refusal above is for verdicts that
  // differ.
  auto twice = decide_changes(package_with(kMixed), {accept("c3"), all(Verdict::Accept)});
  EXPECT_TRUE(twice.ok());
}

TEST(DecideChanges, AuthorMatchesByteForByteAndNeverAChangeWithoutOne) {
  auto doc = parsed_package(
      package_with("<w:p><w:ins w:id=\"1\"><w:r><w:t>anonymous</w:t></w:r></w:ins><w:ins "
                   "w:id=\"2\" w:author=\"ann\"><w:r><w:t>x</w:t></w:r></w:ins></w:p>"));
  auto selected = select_decidable_changes(doc, {by("ann", Verdict::Reject)});
  ASSERT_TRUE(selected.ok());
  ASSERT_EQ(selected->verdicts.size(), 1u);
  // The key is the change's zero-based position, so 1 is the second change, by "ann"; the first
  // has no author and is not selected.
  EXPECT_EQ(selected->verdicts.begin()->first, 1u);
}

// A fixed author and time keep the output the same from run to run, which the byte comparison of
// two packages below relies on.
const EditContext kStamp{"Q", std::chrono::system_clock::from_time_t(1741079107)};

TEST(ApplyOperations, DecisionsRunFirstWhateverTheOrder) {
  const std::string body =
      "<w:p><w:ins w:id=\"1\"><w:r><w:t>draft</w:t></w:r></w:ins></w:p>"
      "<w:p><w:r><w:t>pay the fee today</w:t></w:r></w:p>";
  auto one = apply_operations(package_with(body),
                              {Replacement{"p2", "the fee", "a charge"}, accept("c1")}, kStamp);
  auto two = apply_operations(package_with(body),
                              {accept("c1"), Replacement{"p2", "the fee", "a charge"}}, kStamp);
  ASSERT_TRUE(one.ok()) << one.error().full_text();
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(one->package, two->package);
  // Index 0 is touched by the accepted insertion, index 1 by the replacement.
  EXPECT_EQ(one->touched_paragraphs, (std::vector<uint64_t>{0, 1}));
  // The replacement writes one deletion and one insertion; the accepted change adds nothing to
  // this count.
  EXPECT_EQ(one->tracked_changes_written, 2u);
  ASSERT_EQ(one->decided.size(), 1u);
}

TEST(ApplyOperations, QuotesReadTheTextTheDecisionsLeave) {
  const std::string body =
      "<w:p><w:r><w:t>base </w:t></w:r><w:ins w:id=\"1\"><w:r><w:t>inserted</w:t></w:r></w:ins>"
      "<w:del w:id=\"2\"><w:r><w:delText>deleted</w:delText></w:r></w:del></w:p>";
  // Rejecting c1 takes "inserted" out before the quote is looked up, so the quote is not found and
  // the whole call is refused.
  auto removed = apply_operations(package_with(body),
                                  {reject("c1"), Replacement{"p1", "inserted", "x"}}, kStamp);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().full_text(),
            "in paragraph p1: the quote is not in the paragraph (check it against read_docx)");
  // Rejecting c2 turns "deleted" back into ordinary text, which the replacement can then quote.
  // The decision and the replacement both touch paragraph 0, which is listed once.
  auto restored = apply_operations(package_with(body),
                                   {reject("c2"), Replacement{"p1", "deleted", "kept"}}, kStamp);
  ASSERT_TRUE(restored.ok()) << restored.error().full_text();
  EXPECT_EQ(restored->touched_paragraphs, (std::vector<uint64_t>{0}));
  EXPECT_EQ(parsed_package(restored->package).paragraphs[0].text, "base insertedkept");
  auto none = apply_operations(package_with(body), {}, kStamp);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message, "no operations given");
  // Decisions alone write no tracked changes but still mark their paragraph as touched.
  auto only_decisions = apply_operations(package_with(body), {accept("c1")}, kStamp);
  ASSERT_TRUE(only_decisions.ok());
  EXPECT_EQ(only_decisions->tracked_changes_written, 0u);
  EXPECT_EQ(only_decisions->touched_paragraphs, (std::vector<uint64_t>{0}));
}

}  // namespace
}  // namespace qm::docx
