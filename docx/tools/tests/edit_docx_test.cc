/*
 * Exercises the edit_docx tool from its schema, through the proposal shown on the approval card
 * and the narrowing to ticked operations, to the save that follows approval. EditProject sets up a
 * temporary project holding one document, and three_ops with args_with build the calls made on it.
 * The save tests take the Json returned by propose, wrap it with approved() into a context that
 * carries the card's record, and pass that context with the call's arguments to
 * edit_docx_apply_approved. The proposal has to come before a test alters the folder, because the
 * save checks the document and the target name against what the card recorded.
 */
#include "docx_tools/edit_docx.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/tool_arguments.h"
#include "docx/load.h"
#include "tool_fixture.h"

namespace qm::docx_tools {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const Json N = nullptr;
// All six keys are present whatever the kind, with null for those it has no use for. The schema
// requires that shape, and the comparisons with proposals and narrowed calls below depend on it.
Json op(const char* kind, Json paragraph, Json quote, Json with, Json change, Json author) {
  return Json{{"op", kind},   {"paragraph", paragraph}, {"quote", quote},
              {"with", with}, {"change", change},       {"author", author}};
}

// Deleted text goes in w:delText, because WordprocessingML keeps the text of a deleted run there
// and not in w:t. Any kind other than "ins" takes that branch. The text is inserted without
// escaping, so callers must pass text free of XML markup.
std::string change(int id, const char* kind, const char* author, const std::string& text) {
  const std::string tag = kind;
  const std::string inner =
      tag == "ins" ? "<w:t>" + text + "</w:t>" : "<w:delText>" + text + "</w:delText>";
  return "<w:" + tag + " w:id=\"" + std::to_string(id) + "\" w:author=\"" + author +
         "\" w:date=\"2024-01-01T00:00:00Z\"><w:r>" + inner + "</w:r></w:" + tag + ">";
}

// The paragraphs are addressed as p1 to p3. The middle one consists of two tracked changes and no
// plain text: Bo's insertion, addressed as c1, and Cy's deletion, addressed as c2.
const std::string kBody = para("The quick brown fox.") + "<w:p>" + change(1, "ins", "Bo", "added") +
                          change(2, "del", "Cy", " gone") + "</w:p>" + para("Last words here.");

struct EditProject {
  TestDir dir;
  std::shared_ptr<const DocxGuard> guard = file_guard();
  // The name has spaces around it, while the tests expect "Ann Lee" on the card and in the saved
  // file, so they also cover the trimming.
  AuthorProvider author = [] { return docx_author_name("  Ann Lee "); };
  std::string bytes = package_with(kBody);
  EditProject() { dir.write("Docs/Report.docx", bytes); }
  core::ToolContext context() const { return project_context(dir, "edit_docx"); }
  docx::DResult<Json> propose(const Json& args) const {
    return propose_docx_edits(*guard, author, context(), args);
  }
  // Turns the outcome into one string, with "(ok)" for success, so a table of cases can hold
  // successes and refusals in the same column.
  std::string failure(const Json& args) const {
    auto r = propose(args);
    return r.ok() ? "(ok)" : r.error().message;
  }
  // The context of the approved call for a card holding `proposal`.
  core::ToolContext approved(const Json& proposal,
                             std::optional<Json> choice = std::nullopt) const {
    // Starts from a fresh context and copies its call_id into the approval, so the two match until
    // a test changes one of them. A choice of nullopt means the card returned no selection and
    // everything stands; an empty array means every change was unticked, which is refused.
    auto ctx = context();
    ctx.resolved = proposal;
    ctx.approval = core::ApprovalRecord{ctx.call_id, "edit_docx", proposal, std::move(choice)};
    return ctx;
  }
};

// Covers three ways to address an edit: by paragraph and quote, by change id, and by author. The
// positions matter, since a choice lists them: [0, 2] keeps the replacement and the rejection of
// Cy's change and drops the acceptance of c1.
Json three_ops() {
  return Json::array({op("replace", "p1", "quick brown", "slow red", N, N),
                      op("accept", N, N, N, "c1", N), op("reject", N, N, N, N, "Cy")});
}

Json args_with(Json ops, bool overwrite = false, const char* path = "Docs/Report.docx") {
  return Json{{"path", path},
              {"operations", std::move(ops)},
              {"overwrite", overwrite},
              {"justification", "tidy"}};
}

TEST(EditDocxTool, SpecAndOperations) {
  auto tools_list = register_docx_tools(file_guard(), [] { return std::string("A"); });
  // The indexing below is undefined on a shorter list, so a wrong size has to stop the test here.
  ASSERT_EQ(tools_list.size(), 2u);
  EXPECT_EQ(tools_list[0]->spec().name, "read_docx");
  auto tool = tools_list[1];
  const auto spec = tool->spec();
  EXPECT_EQ(spec.name, "edit_docx");
  EXPECT_NE(spec.description.find("(\"<name> (Quenmoor review).docx\"); overwrite true"),
            std::string::npos);
  EXPECT_EQ(spec.input_schema.at("required"), Json::array({"path", "operations", "overwrite"}));
  const Json& item = spec.input_schema.at("properties").at("operations").at("items");
  EXPECT_EQ(item.at("required"),
            Json::array({"op", "paragraph", "quote", "with", "change", "author"}));
  EXPECT_EQ(item.at("additionalProperties"), false);
  EXPECT_EQ(tool->effect(), core::ToolEffect::change_or_external);
  // With no arguments at all the answer is still true, so it does not wait for a path or an
  // overwrite flag.
  EXPECT_TRUE(tool->overwrites({}, Json::object()));
  EXPECT_EQ(tool->retry_hint(),
            "the folder the document is in, for the review copy or the changed file");
  // A result that converts to true means the arguments do not fit. The second call leaves out
  // overwrite, which the schema lists as required.
  EXPECT_FALSE(core::check_tool_arguments(*tool, args_with(three_ops())));
  EXPECT_TRUE(
      core::check_tool_arguments(*tool, Json{{"path", "a.docx"}, {"operations", Json::array()}}));
}

TEST(EditDocxProposal, ShowsOnePreviewPerOperationAndWritesNothing) {
  EditProject p;
  auto proposal = p.propose(args_with(three_ops()));
  ASSERT_TRUE(proposal.ok()) << proposal.error().full_text();
  const Json& c = *proposal;
  EXPECT_EQ(c.at("path"), "Docs/Report.docx");
  EXPECT_EQ(c.at("sha256"), tools::sha256_hex(p.bytes));
  EXPECT_EQ(c.at("target"), "Docs/Report (Quenmoor review).docx");
  EXPECT_EQ(c.at("overwrite"), false);
  EXPECT_EQ(c.at("author"), "Ann Lee");
  EXPECT_EQ(c.at("operations"), three_ops());
  // Both revisions belong to the replacement, one deletion and one insertion. Decisions add none,
  // which is why accepting fifteen changes in a later test gives 0.
  EXPECT_EQ(c.at("revisions"), 2);
  const Json& previews = c.at("previews");
  ASSERT_EQ(previews.size(), 3u);
  EXPECT_EQ(previews[0].at("label"), "In p1, change \"quick brown\" to \"slow red\"");
  // Only previews of decisions carry the ids they settle; a replacement settles none.
  EXPECT_FALSE(previews[0].contains("decides"));
  EXPECT_EQ(previews[0].at("pane").at("blocks").size(), 1u);
  EXPECT_EQ(previews[1].at("label"), "Accept change c1 (1 change)");
  EXPECT_EQ(previews[1].at("decides"), Json::array({"c1"}));
  EXPECT_EQ(previews[1].at("verdict"), "accept");
  EXPECT_EQ(previews[1].at("more_paragraphs"), 0);
  EXPECT_EQ(previews[1].at("left_for_word"), 0);
  EXPECT_EQ(previews[2].at("label"), "Reject every change by Cy (1 change)");
  EXPECT_EQ(previews[2].at("verdict"), "reject");
  // A default-constructed directory_iterator is the end position, so this checks that Docs has at
  // least one entry. The next line is the one that checks that no review copy was written.
  EXPECT_EQ(fs::directory_iterator(p.dir / "Docs") == fs::directory_iterator(), false);
  EXPECT_FALSE(p.dir.exists("Docs/Report (Quenmoor review).docx"));
}

TEST(EditDocxProposal, Refusals) {
  EditProject p;
  p.dir.write("Docs/Upper.DOCX", p.bytes);
  // These files hold the same valid package as the report, so a refusal of one of them comes from
  // its name and not from its content.
  for (const char* name : {"report.docm", "report.doc", "report", "Docs/docx"})
    p.dir.write(name, p.bytes);
  // The second member is the exact message expected. An empty string accepts any failure without
  // fixing its wording, and "(ok)" expects success, as for the upper-case extension.
  const std::pair<Json, std::string> cases[] = {
      {args_with(three_ops(), false, "Docs/Upper.DOCX"), "(ok)"},
      {args_with(three_ops(), false, "report.docm"), "edit_docx edits .docx files only"},
      {args_with(three_ops(), false, "report.doc"), "edit_docx edits .docx files only"},
      {args_with(three_ops(), false, "report"), "edit_docx edits .docx files only"},
      {args_with(three_ops(), false, "/etc/x.docx"), "unsafe relative path"},
      {args_with(Json::array()), "give at least one operation"},
      {args_with(three_ops(), false, "Docs/Missing.docx"), ""},
      {args_with(Json::array({op("replace", "p1", "slow", "fast", N, N)})), ""},
      // The replacement only applies after the decision of the same call,
      // so its own preview cannot be built.
      {args_with(Json::array(
           {op("accept", N, N, N, "c1", N), op("replace", "p2", "added", "put", N, N)})),
       ""},
  };
  for (const auto& [args, want] : cases) {
    const std::string got = p.failure(args);
    if (want.empty()) {
      EXPECT_NE(got, "(ok)") << args.dump();
    } else {
      EXPECT_EQ(got, want) << args.dump();
    }
  }
  // Passed as one list, the same two operations succeed: accepting c1 turns "added" into ordinary
  // text before the replacement in p2 quotes it. This shows that the refusal in the table comes
  // from previewing an operation by itself and not from the edits.
  auto whole = docx::apply_operations(
      p.bytes,
      {docx::Decision{{docx::DecisionTarget::Kind::Change, "c1"}, docx::Verdict::Accept},
       docx::Replacement{"p2", "added", "put"}},
      {"A", {}});
  EXPECT_TRUE(whole.ok()) << "the whole call applies: " << whole.error().full_text();
}

TEST(EditDocxProposal, AnOfficeSuiteHoldingTheFileStopsOnlyAReplacement) {
  EditProject p;
  // The marker is empty, so its presence beside the document is enough to block an overwrite. A
  // review copy goes to another name and is not held up by it.
  p.dir.write("Docs/~$Report.docx", "");
  EXPECT_EQ(p.failure(args_with(three_ops(), true)),
            "the file is open in Word, so it can't be overwritten; close it, or save a review copy "
            "instead");
  auto copy = p.propose(args_with(three_ops(), false));
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(copy->at("target"), "Docs/Report (Quenmoor review).docx");
  // A second project without the marker shows that overwriting is otherwise allowed, and that the
  // target is then the document itself.
  auto replaced = EditProject();
  auto in_place = replaced.propose(args_with(three_ops(), true));
  ASSERT_TRUE(in_place.ok());
  EXPECT_EQ(in_place->at("target"), "Docs/Report.docx");
}

TEST(EditDocxProposal, ADecisionPaneShowsTwelveParagraphs) {
  EditProject p;
  std::string body;
  // One insertion per paragraph makes the number of changes equal the number of paragraphs, and i
  // + 1 gives each change its own id.
  for (int i = 0; i < 15; ++i)
    body += "<w:p>" + change(i + 1, "ins", "Bo", "w" + std::to_string(i)) + "</w:p>";
  p.dir.write("Many.docx", package_with(body));
  auto proposal =
      p.propose(args_with(Json::array({op("accept", N, N, N, "all", N)}), false, "Many.docx"));
  ASSERT_TRUE(proposal.ok()) << proposal.error().full_text();
  const Json& preview = proposal->at("previews")[0];
  EXPECT_EQ(preview.at("label"), "Accept every tracked change Quenmoor can decide (15 changes)");
  // The cap applies to the pane only. All 15 ids are still listed as decided, while the pane shows
  // 12 paragraphs and reports the other 3 as a count.
  EXPECT_EQ(preview.at("decides").size(), 15u);
  EXPECT_EQ(preview.at("pane").at("blocks").size(), 12u);
  EXPECT_EQ(preview.at("more_paragraphs"), 3);
  EXPECT_EQ(proposal->at("revisions"), 0);
}

TEST(EditDocxLeaveOut, KeepsTheTickedOperationsInOrder) {
  const Json args = args_with(three_ops());
  // The second argument lists the positions to keep, not those to drop: [0, 2] removes operation 1
  // and leaves the rest of the call as it was.
  auto narrowed = edit_docx_leave_out(args, Json::array({0, 2}));
  ASSERT_TRUE(narrowed.ok()) << narrowed.error();
  EXPECT_EQ(narrowed->at("operations"), Json::array({three_ops()[0], three_ops()[2]}));
  EXPECT_EQ(narrowed->at("justification"), "tidy");
  EXPECT_EQ(narrowed->at("path"), "Docs/Report.docx");
  EXPECT_EQ(edit_docx_leave_out(args, Json::array()).error(),
            "every change was unticked, so nothing was saved");
  // Narrowed operations always carry all six keys, so the schema still fits.
  auto short_form = edit_docx_leave_out(
      args_with(Json::array({Json{{"op", "accept"}, {"change", "c1"}}})), Json::array({0}));
  ASSERT_TRUE(short_form.ok());
  // The short form had only op and change, so the other four keys have been filled in with null.
  EXPECT_EQ(short_form->at("operations")[0], op("accept", N, N, N, "c1", N));
}

TEST(EditDocxApproved, SavesTheTickedChangesAsAReviewCopy) {
  EditProject p;
  auto proposal = p.propose(args_with(three_ops()));
  ASSERT_TRUE(proposal.ok());
  auto narrowed = edit_docx_leave_out(args_with(three_ops()), Json::array({0, 2}));
  ASSERT_TRUE(narrowed.ok());
  // The choice in the approval and the narrowed arguments have to describe the same operations.
  // Passing all three operations with this choice is refused, as the table of refusals below
  // shows.
  auto result =
      edit_docx_apply_approved(*p.guard, p.approved(*proposal, Json::array({0, 2})), *narrowed);
  ASSERT_TRUE(result.ok()) << result.error();
  const Json& c = result->content;
  EXPECT_EQ(c.at("path"), "Docs/Report (Quenmoor review).docx");
  EXPECT_EQ(c.at("original"), "Docs/Report.docx");
  EXPECT_EQ(c.at("saved_as"), "a review copy beside the original");
  EXPECT_EQ(c.at("author"), "Ann Lee");
  EXPECT_EQ(c.at("tracked_changes_written"), 2);
  // Rejecting by author is reported by change id, so Cy's deletion appears as c2. Accepting c1 was
  // unticked, so that change stays open.
  EXPECT_EQ(c.at("changes_decided"), Json::array({"c2"}));
  EXPECT_EQ(c.at("unticked"),
            "The user unticked 1 of the 3 proposed changes on the card; they were not made.");
  EXPECT_FALSE(c.contains("left_for_word"));
  EXPECT_FALSE(c.contains("previous_version"));
  const std::string written = read_all(p.dir / "Docs/Report (Quenmoor review).docx");
  ASSERT_EQ(result->provenance.size(), 1u);
  EXPECT_EQ(result->provenance[0].path, p.dir / "Docs/Report (Quenmoor review).docx");
  // The hash is compared with the bytes read back from disk, so the provenance has to describe the
  // saved copy and not the original.
  EXPECT_EQ(result->provenance[0].sha256, tools::sha256_hex(written));
  auto doc = docx::load_document(written);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->document.paragraphs[0].text, "The slow red fox.");
  // Rejecting Cy's deletion makes " gone" ordinary text again, while "added" is still a tracked
  // insertion. A paragraph's text includes inserted text and omits deleted text, as "The slow red
  // fox." shows for the replacement.
  EXPECT_EQ(doc->document.paragraphs[1].text, "added gone");
  // The paragraph index counts from zero, so 0 is p1, where the replacement was made. Bo's open
  // insertion in the next paragraph keeps his name and is passed over.
  for (const auto& ch : doc->document.changes) {
    if (ch.paragraph == 0) {
      EXPECT_EQ(ch.author, "Ann Lee");
    }
  }
}

TEST(EditDocxApproved, WithoutAChoiceEverythingIsSavedAndAReplacementKeepsThePrevious) {
  EditProject p;
  auto proposal = p.propose(args_with(three_ops(), true));
  ASSERT_TRUE(proposal.ok());
  auto result =
      edit_docx_apply_approved(*p.guard, p.approved(*proposal), args_with(three_ops(), true));
  ASSERT_TRUE(result.ok()) << result.error();
  const Json& c = result->content;
  EXPECT_EQ(c.at("saved_as"), "the original, replaced");
  EXPECT_FALSE(c.contains("unticked"));
  ASSERT_TRUE(c.contains("previous_version"));
  // The recorded path is relative to the project, and the file there must match the original byte
  // for byte, so an overwrite can be undone.
  EXPECT_EQ(read_all(p.dir / c.at("previous_version").get<std::string>()), p.bytes);
  EXPECT_EQ(c.at("changes_decided"), Json::array({"c1", "c2"}));
}

TEST(EditDocxApproved, Refusals) {
  EditProject p;
  auto proposal = p.propose(args_with(three_ops()));
  ASSERT_TRUE(proposal.ok());
  // Altered copies of a valid proposal, each wrong in one respect, so that a refusal can be traced
  // to that one difference.
  Json no_ops = *proposal;
  no_ops.erase("operations");
  Json other_path = *proposal;
  other_path["path"] = "Docs/Other.docx";
  struct Case {
    const char* what;
    core::ToolContext ctx;
    Json args;
    std::string want;
  };
  auto ctx_without = p.context();
  auto ctx_other_call = p.approved(*proposal);
  // Only the approval's id is changed; the context keeps its own, so the two no longer match.
  ctx_other_call.approval->call_id = "call-2";
  auto ctx_no_preview = p.approved(*proposal);
  // The proposal is still in ctx.resolved, yet the call is refused: the save relies on the record
  // inside the approval.
  ctx_no_preview.approval->resolved.reset();
  // Each case breaks one link between card, choice and call. The card has three operations, so
  // valid positions are 0 to 2 and a choice of 3 is out of range. Sending the whole call after a
  // choice of [0, 2] fails even though all of its operations were on the card, because the call
  // must equal what was ticked.
  const Case cases[] = {
      {"no approval", ctx_without, args_with(three_ops()),
       "Editing a Word document needs the user's approval on a card, and this call has none, so "
       "nothing was done. Call "
       "the tool again to ask them."},
      {"another call's approval", ctx_other_call, args_with(three_ops()),
       "Editing a Word document needs the user's approval on a card for this call, and the card it "
       "carries was for "
       "another call, so nothing was done. Call the tool again to ask them."},
      {"no recorded proposal", ctx_no_preview, args_with(three_ops()),
       "this approval has no record of the document it was for, so nothing was saved; ask again"},
      {"overwrite asked for after a copy's card", p.approved(*proposal),
       args_with(three_ops(), true),
       "this call is not the one on the approval card, so nothing was saved; ask again"},
      {"another path", p.approved(other_path), args_with(three_ops()),
       "this call is not the one on the approval card, so nothing was saved; ask again"},
      {"the card's changes unreadable", p.approved(no_ops), args_with(three_ops()),
       "the approval card's changes can't be read, so nothing was saved"},
      {"a call differing from its card", p.approved(*proposal),
       args_with(Json::array({op("replace", "p1", "quick brown", "slow blue", N, N), three_ops()[1],
                              three_ops()[2]})),
       "these changes are not the ones ticked on the approval card, so nothing was saved; ask "
       "again"},
      {"the whole call after a narrowing choice", p.approved(*proposal, Json::array({0, 2})),
       args_with(three_ops()),
       "these changes are not the ones ticked on the approval card, so nothing was saved; ask "
       "again"},
      {"an empty choice", p.approved(*proposal, Json::array()), args_with(three_ops()),
       "every change was unticked, so nothing was saved"},
      {"a choice out of range", p.approved(*proposal, Json::array({3})), args_with(three_ops()),
       "the card's choice does not match its changes, so nothing was saved"},
      {"a choice that is no list", p.approved(*proposal, Json("all")), args_with(three_ops()),
       "the card's choice is not a list of changes"},
  };
  for (const auto& c : cases) {
    auto r = edit_docx_apply_approved(*p.guard, c.ctx, c.args);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  // Checked once after all the cases, so it holds for every refusal: no copy appeared and the
  // original is unchanged.
  EXPECT_FALSE(p.dir.exists("Docs/Report (Quenmoor review).docx"));
  EXPECT_EQ(read_all(p.dir / "Docs/Report.docx"), p.bytes);
}

TEST(EditDocxApproved, AReviewCopyTakenSinceTheCardAsksAgain) {
  EditProject p;
  auto proposal = p.propose(args_with(three_ops()));
  ASSERT_TRUE(proposal.ok());
  // Takes the target name between the card and the save. The save must neither overwrite this file
  // nor pick another name by itself, since the user approved the name on the card.
  p.dir.write("Docs/Report (Quenmoor review).docx", "someone else's");
  auto r = edit_docx_apply_approved(*p.guard, p.approved(*proposal), args_with(three_ops()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Docs/Report (Quenmoor review).docx was created since the card was shown, so nothing "
            "was saved; ask again");
  EXPECT_EQ(read_all(p.dir / "Docs/Report (Quenmoor review).docx"), "someone else's");
  // A new proposal looks at the folder again, finds the first name taken and moves on to the
  // numbered one.
  auto again = p.propose(args_with(three_ops()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->at("target"), "Docs/Report (Quenmoor review 2).docx");
}

TEST(EditDocxApproved, AFileChangedSinceTheCardIsNotEdited) {
  EditProject p;
  auto proposal = p.propose(args_with(three_ops()));
  ASSERT_TRUE(proposal.ok());
  // The new text still contains "quick brown", so the quote alone would not reveal the change. The
  // card holds the sha256 of the bytes it was built from, and these bytes differ.
  p.dir.write("Docs/Report.docx", package_with(para("The quick brown fox jumps.")));
  auto r = edit_docx_apply_approved(*p.guard, p.approved(*proposal), args_with(three_ops()));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the file changed since Quenmoor read it; read it again before editing");
  EXPECT_FALSE(p.dir.exists("Docs/Report (Quenmoor review).docx"));
}

}  // namespace
}  // namespace qm::docx_tools
