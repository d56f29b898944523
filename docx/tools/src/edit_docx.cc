/*
 * Runs the edit in two stages joined by one JSON record. EditDocxTool::prepare calls
 * propose_docx_edits, which reads and parses the document once, tries the whole call in memory and
 * renders a preview per operation. If the user unticks some, edit_docx_leave_out narrows the
 * arguments. The approved call then goes to edit_docx_apply_approved, which compares its arguments
 * with the recorded proposal and hands the record's digest, target and author to
 * apply_and_save_docx. Each stage stops at its first failure and returns that message.
 */
#include "docx_tools/edit_docx.h"

#include <algorithm>
#include <chrono>

#include "core/paths.h"
#include "core/tool_arguments.h"
#include "docx/edit.h"
#include "docx/load.h"
#include "docx/view.h"
#include "docx_tools/document_file.h"
#include "docx_tools/read_docx.h"
#include "docx_tools/save.h"
#include "tools/paths.h"
#include "tools/text.h"

namespace qm::docx_tools {
namespace {

constexpr const char* kTitle = "Editing a Word document";
constexpr const char* kNotThisCall =
    "this call is not the one on the approval card, so nothing was saved; ask again";

// A missing, null or non-boolean value reads as false, so an unclear argument leads to a review
// copy and not to a replacement.
bool overwrite_arg(const Json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("overwrite");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// The text after the last dot of the file name, "docx" in any ASCII case.
bool has_docx_extension(std::string_view path) {
  // Cutting at the last slash first keeps a dot in a folder name from counting: "v1.docx/notes"
  // has the name "notes" and no extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // For "a.DOCX" the size is 6 and the dot is at 1, and 6 - 1 - 1 = 4 passes. The test for no dot
  // has to come first, as the subtraction means nothing without a position.
  if (dot == std::string_view::npos || name.size() - dot - 1 != 4) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "docx";
}

// Reads without throwing. A value that is not an object, a missing key and a member of another
// type all give an empty string, which callers can't tell from a stored empty one.
std::string text_member(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Keeps one result per input in the same order. propose_docx_edits relies on this when it pairs
// operation i with the OpArg i that labels it. The first operation that fails its check ends the
// conversion.
docx::DResult<std::vector<docx::EditOperation>> engine_operations(const std::vector<OpArg>& ops) {
  std::vector<docx::EditOperation> out;
  out.reserve(ops.size());
  for (const auto& op : ops) {
    auto checked = check_edit_operation(op);
    if (!checked.ok()) return Err(std::move(checked).error());
    out.push_back(std::move(*checked));
  }
  return out;
}

// Selects what this decision alone would cover in the document as read, without applying it. The
// pane shows the affected paragraphs with their changes still in place, and the verdict travels
// beside it.
docx::DResult<Json> decision_preview(const docx::LoadedDocument& loaded, const OpArg& op,
                                     const docx::Decision& decision) {
  auto covered = docx::select_decidable_changes(loaded.document, {decision});
  if (!covered.ok()) return Err(std::move(covered).error());
  Json decides = Json::array();
  std::vector<uint64_t> paragraphs;
  for (const auto& [index, verdict] : covered->verdicts) {
    // The selection speaks in indices into the document's changes, while the card needs ids such
    // as "c3".
    const auto& change = loaded.document.changes.at(index);
    decides.push_back(change.id);
    // Drops a paragraph equal to the one just added: changes in paragraphs 3, 3, 5 give 3, 5.
    // Listing each paragraph once thus depends on the verdicts arriving in paragraph order.
    if (paragraphs.empty() || paragraphs.back() != change.paragraph)
      paragraphs.push_back(change.paragraph);
  }
  // Limits the rendered paragraphs, not the decision. With 15 affected paragraphs the pane holds
  // 12 and more_paragraphs is 3, while decides and the count in the label still cover every
  // selected change.
  const size_t shown = std::min(paragraphs.size(), kMaxPaneParagraphs);
  const std::vector<uint64_t> pane(paragraphs.begin(),
                                   paragraphs.begin() + static_cast<std::ptrdiff_t>(shown));
  const size_t n = covered->verdicts.size();
  Json preview;
  preview["label"] =
      operation_label(op) + " (" + std::to_string(n) + " change" + (n == 1 ? "" : "s") + ")";
  preview["pane"] = docx::view_to_json(docx::render_partial_view(
      loaded.package.document_xml, loaded.document, loaded.outline, pane));
  preview["decides"] = std::move(decides);
  preview["verdict"] = decision.verdict == docx::Verdict::Accept ? "accept" : "reject";
  preview["more_paragraphs"] = paragraphs.size() - shown;
  preview["left_for_word"] = covered->left_for_word.size();
  return preview;
}

// A replacement alone, written into the document as read and proved on its
// text, then shown from that text: the package is neither rebuilt nor read
// again, and the paragraphs' styles and numbering are the original's (the
// proof holds them), so the outline read once serves every preview. The
// proof reads the edited paragraph alone from the parser's state there.
docx::DResult<Json> replacement_preview(const docx::LoadedDocument& loaded,
                                        std::optional<uint64_t> largest_id, const OpArg& op,
                                        const docx::Replacement& replacement,
                                        const docx::EditContext& context,
                                        const docx::ParagraphStates& states) {
  // Each replacement starts from the original document, so its preview does not include the call's
  // other edits. The shared largest_id and states spare a new scan of the package per preview.
  auto alone = docx::edit_paragraph_text(loaded.package, loaded.document, replacement, context,
                                         largest_id, states);
  if (!alone.ok()) return Err(std::move(alone).error());
  Json preview;
  preview["label"] = operation_label(op);
  preview["pane"] = docx::view_to_json(docx::render_partial_view(
      alone->document_xml, alone->document, loaded.outline, alone->touched_paragraphs));
  return preview;
}

// The tracked changes the whole call writes, or the refusal it meets. Edits
// alone are written into the document's text and proved there, as the save
// writes and proves them before it packs the text (packing a large document
// costs more than reading it, and the save packs and checks the archive
// again); a call with decisions is applied to the package whole, since its
// edits read the package the decisions leave.
docx::DResult<uint64_t> whole_call_revisions(const docx::LoadedDocument& loaded,
                                             const std::vector<docx::EditOperation>& operations,
                                             const std::vector<docx::Replacement>& replacements,
                                             const docx::EditContext& context,
                                             std::optional<uint64_t> largest_id) {
  // The replacements were filtered out of the operations, so equal counts mean there is no
  // decision among them: two replacements in a call of three fall through to the package path. The
  // test for empty keeps 0 == 0 from choosing the text path.
  if (!replacements.empty() && replacements.size() == operations.size()) {
    auto text = docx::edit_document_text(loaded.package, loaded.document, replacements, context,
                                         largest_id);
    if (!text.ok()) return Err(std::move(text).error());
    return text->tracked_changes_written;
  }
  // The edited package is dropped after its count is taken; this step writes nothing to disk.
  auto whole = docx::apply_operations_to(loaded.package, loaded.document, operations, context);
  if (!whole.ok()) return Err(std::move(whole).error());
  return whole->tracked_changes_written;
}

// Starting from an explicit array makes an empty list read as [] and not as null.
Json string_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Adapts the free functions below to the tool interface. It holds no state of a call: what the
// second stage needs from the first reaches it through the context's approval record.
class EditDocxTool final : public core::Tool {
 public:
  EditDocxTool(std::shared_ptr<const DocxGuard> guard, AuthorProvider author)
      : guard_(std::move(guard)), author_(std::move(author)) {}
  core::ToolSpec spec() const override { return edit_docx_spec(); }
  core::ToolEffect effect() const override { return core::ToolEffect::change_or_external; }
  // Answers true whatever the arguments say, including for a call that saves a review copy.
  bool overwrites(const core::ToolContext&, const Json&) const override { return true; }
  Result<std::optional<Json>, core::ToolError> prepare(const core::ToolContext& ctx,
                                                       const Json& args,
                                                       const CancellationToken&) override {
    // JSON access, at() and std::get can throw, and the author provider is outside code; the catch
    // turns any of it into an ordinary tool error. For a normal refusal the message alone is
    // passed on, without its causes.
    try {
      auto proposal = propose_docx_edits(*guard_, author_, ctx, args);
      if (!proposal.ok()) return Err(proposal.error().message);
      return std::optional<Json>(std::move(*proposal));
    } catch (...) {
      return Err(std::string("the tool's task failed"));
    }
  }
  Result<Json, std::string> leave_out(const Json& args, const Json& choice) const override {
    return edit_docx_leave_out(args, choice);
  }
  std::string retry_hint() const override {
    return "the folder the document is in, for the review copy or the changed file";
  }
  tools::ToolResult call(core::ToolContext ctx, Json args, CancellationToken stop) override {
    // The lambda takes its own shared_ptr to the guard and owns the context and arguments, so the
    // blocking work does not depend on this object staying alive. The token goes both to the
    // runner and into the body, which hands it on to the save.
    return tools::run_tool_blocking(
        [guard = guard_, ctx = std::move(ctx), args = std::move(args), stop] {
          return edit_docx_apply_approved(*guard, ctx, args, stop);
        },
        stop);
  }

 private:
  std::shared_ptr<const DocxGuard> guard_;
  // Asked during prepare alone. The approved call signs with the name on the card, so changing the
  // setting in between does not alter what the user approved.
  AuthorProvider author_;
};

}  // namespace

// The description and schema are the model's instructions, so they have to change together with
// the behaviour they state, such as the review copy's name, the three operations and the overwrite
// rule.
core::ToolSpec edit_docx_spec() {
  const std::string description =
      "Edit a Word document (.docx) in the project or a linked folder with real Word tracked "
      "changes, or accept or "
      "reject the tracked changes already in it. Read it with read_docx first and use its "
      "paragraph ids, exact "
      "quotes and change ids. Edits are word-level insertions and deletions signed with the user's "
      "chosen name; "
      "text inside fields, content controls or an existing tracked change can't be edited, and "
      "moves, formatting "
      "changes and paragraph-mark changes are left for Word. Every call pauses for the user's "
      "approval on a card "
      "showing the changes as markup, where they can untick any of them. By default the result is "
      "saved as a copy "
      "beside the original (\"<name> (Quenmoor review).docx\"); overwrite true replaces the "
      "original (kept in the "
      "project trash), never while Word has it open.";
  // Every operation must carry all six keys, so a field that does not apply is sent as null and
  // the type has to allow it.
  const Json nullable = Json::array({"string", "null"});
  auto field = [&nullable](const char* text) {
    return Json{{"type", nullable}, {"description", text}};
  };
  Json operation = core::object_schema(
      {{"op", {{"type", "string"}, {"enum", Json::array({"replace", "accept", "reject"})}}},
       {"paragraph", field("replace: the paragraph id from read_docx (p12).")},
       {"quote", field("replace: text quoted exactly from that paragraph as read_docx gave it, "
                       "appearing once in it.")},
       {"with", field("replace: the new text for the quote. Only the words that differ become "
                      "tracked changes.")},
       {"change", field("accept or reject: a change id from read_docx (c3), or \"all\" for every "
                        "change Quenmoor can "
                        "decide.")},
       {"author", field("accept or reject: every change by this author, exactly as read_docx names "
                        "them (change is "
                        "then null).")}},
      {"op", "paragraph", "quote", "with", "change", "author"});
  // Of the four properties, justification is the one left out of the required list, so a call may
  // omit it.
  Json schema = core::object_schema(
      {{"path", {{"type", "string"}, {"description", "Relative path of the .docx to edit."}}},
       {"operations",
        {{"type", "array"},
         {"items", std::move(operation)},
         {"description",
          "The edits and decisions, applied together: decisions on existing changes first, then "
          "the "
          "edits."}}},
       {"overwrite",
        {{"type", "boolean"},
         {"description",
          "true to replace the original file; false (the default choice) to save a review copy "
          "beside it."}}},
       {"justification", field("Why these changes are being made; shown in the approval prompt.")}},
      {"path", "operations", "overwrite"});
  return {"edit_docx", description, std::move(schema)};
}

// Goes from cheap to costly: argument checks, then the path, then the read with the guard's check,
// then the target, and parsing and previews last. The order also decides which message the user
// sees when several things are wrong.
docx::DResult<Json> propose_docx_edits(const DocxGuard& guard, const AuthorProvider& author,
                                       const core::ToolContext& ctx, const Json& args) {
  auto rel = tools::required_relative_path_arg(args, "path");
  if (!rel.ok()) return Err(engine_error(rel.error()));
  if (!has_docx_extension(*rel)) return docx::fail("edit_docx edits .docx files only");
  const bool overwrite = overwrite_arg(args);
  auto ops = parse_edit_operations(args);
  if (!ops.ok()) return Err(std::move(ops).error());
  const auto project = tools::ProjectPaths::from_scope(ctx.scope);
  auto resolved = tools::resolve_project_path(project, *rel);
  if (!resolved.ok()) return Err(engine_error(resolved.error()));
  auto bytes = check_docx_size(guard, *resolved);
  if (!bytes.ok()) return Err(std::move(bytes).error());
  // Taken from the very bytes that are parsed below, before they are moved into load_document.
  // This ties the card's previews to one exact content, and the save refuses a document whose
  // digest has changed.
  const std::string sha256 = tools::sha256_hex(*bytes);
  auto target = edit_target_path(project, *rel, overwrite);
  if (!target.ok()) return Err(std::move(target).error());
  // Each way of saving has its own obstacle: a replacement must not meet an original open in an
  // office suite, and a review copy needs a place where a new file may be made. Asking now keeps
  // the user from approving a save already known to be impossible.
  if (overwrite) {
    auto open = word_has_file_open(*resolved);
    if (!open.ok()) return Err(std::move(open).error());
    if (*open)
      return docx::fail(
          "the file is open in Word, so it can't be overwritten; close it, or save a review copy "
          "instead");
  } else if (auto place = tools::resolve_new_file_path(project, *target); !place.ok()) {
    return Err(engine_error(place.error()));
  }
  // Built once, so the trial of the whole call and all previews carry the same author and the same
  // time. Without a provider the name falls back to the default of docx_author_name.
  const docx::EditContext context{author ? author() : docx_author_name(std::nullopt),
                                  std::chrono::system_clock::now()};
  auto operations = engine_operations(*ops);
  if (!operations.ok()) return Err(std::move(operations).error());
  // The document as read serves the whole call and every preview: it is
  // opened and parsed once. A failure to load it is the failure the whole
  // call's apply would meet first, in the same words.
  auto loaded = docx::load_document(std::move(*bytes));
  if (!loaded.ok()) return Err(std::move(loaded).error());
  // The previews of replacements number their changes as the whole call
  // does: after every w:id the package's parts use, scanned once here.
  std::vector<docx::Replacement> replacements;
  // Collects the replacements in call order. Decisions need neither the id scan nor the paragraph
  // states, so both are skipped when this list stays empty.
  for (const auto& o : *operations) {
    if (const auto* r = std::get_if<docx::Replacement>(&o)) replacements.push_back(*r);
  }
  std::optional<uint64_t> largest_id;
  if (!replacements.empty()) {
    auto largest = docx::largest_change_id(loaded->package);
    if (!largest.ok()) return Err(std::move(largest).error());
    largest_id = *largest;
  }
  // Runs before the previews: a call refused as a whole ends here, without rendering panes for
  // operations that could not be saved together.
  auto revisions = whole_call_revisions(*loaded, *operations, replacements, context, largest_id);
  if (!revisions.ok()) return Err(std::move(revisions).error());
  const docx::ParagraphStates states =
      replacements.empty()
          ? docx::ParagraphStates()
          : docx::paragraph_states_for(loaded->package, loaded->document, replacements);
  Json previews = Json::array();
  for (size_t i = 0; i < ops->size(); ++i) {
    // Anything that is not a Decision is taken to be a Replacement. Another alternative in the
    // variant would make std::get throw, which prepare reports as a failed task, so a new kind of
    // operation needs its own branch here.
    const auto& operation = (*operations)[i];
    auto preview =
        std::holds_alternative<docx::Decision>(operation)
            ? decision_preview(*loaded, (*ops)[i], std::get<docx::Decision>(operation))
            : replacement_preview(*loaded, largest_id, (*ops)[i],
                                  std::get<docx::Replacement>(operation), context, states);
    if (!preview.ok()) return Err(std::move(preview).error());
    previews.push_back(std::move(*preview));
  }
  // edit_docx_apply_approved reads back path, sha256, target, overwrite, author and operations by
  // these names, so a renamed member must change in both places. Both paths are stored in their
  // slash form, the form that stage compares.
  Json proposal;
  proposal["path"] = core::slash_path(*rel);
  proposal["sha256"] = sha256;
  proposal["target"] = core::slash_path(*target);
  proposal["overwrite"] = overwrite;
  proposal["author"] = context.author;
  proposal["operations"] = op_args_json(*ops);
  proposal["previews"] = std::move(previews);
  proposal["revisions"] = *revisions;
  return proposal;
}

// The choice lists the indices to keep: out of four operations, [0, 2] leaves the first and the
// third. The other arguments are copied unchanged. The approved call derives its own list from the
// card in the same way and order, and the two must match.
Result<Json, std::string> edit_docx_leave_out(const Json& args, const Json& choice) {
  auto ops = parse_edit_operations(args);
  if (!ops.ok()) return Err(ops.error().message);
  auto ticked = read_card_choice(choice, ops->size());
  if (!ticked.ok()) return Err(ticked.error().message);
  std::vector<OpArg> kept;
  for (uint64_t i : *ticked) kept.push_back((*ops)[i]);
  Json narrowed = args;
  narrowed["operations"] = op_args_json(kept);
  return narrowed;
}

// Trusts neither side alone: the arguments must agree with the card on path, overwrite mode,
// operations and target before anything reaches the save path. Each mismatch returns before a byte
// is written.
tools::ToolResult edit_docx_apply_approved(const DocxGuard& guard, const core::ToolContext& ctx,
                                           const Json& args, const CancellationToken& stop) {
  auto approval = tools::check_card_approval(ctx, kTitle);
  if (!approval.ok()) return Err(approval.error());
  if (!approval->resolved || !approval->resolved->is_object())
    return Err(std::string(
        "this approval has no record of the document it was for, so nothing was saved; ask again"));
  const Json& card = *approval->resolved;
  auto rel = tools::required_relative_path_arg(args, "path");
  if (!rel.ok()) return Err(rel.error().message);
  const bool overwrite = overwrite_arg(args);
  auto card_overwrite = card.find("overwrite");
  // The tests for a missing and a non-boolean member come before get, which would otherwise fail
  // on a damaged record. Here such a record gets the same answer as a different call.
  if (text_member(card, "path") != core::slash_path(*rel) || card_overwrite == card.end() ||
      !card_overwrite->is_boolean() || card_overwrite->get<bool>() != overwrite)
    return Err(std::string(kNotThisCall));
  auto card_ops_value = card.find("operations");
  // A missing list is turned into an error result, so it shares the refusal below with a list that
  // can't be read.
  auto card_ops = card_ops_value == card.end()
                      ? Result<std::vector<OpArg>, std::string>(Err(std::string("absent")))
                      : read_op_args(*card_ops_value);
  if (!card_ops.ok())
    return Err(std::string("the approval card's changes can't be read, so nothing was saved"));
  // Without a recorded choice, or with a null one, every operation on the card counts as ticked.
  std::vector<OpArg> ticked = *card_ops;
  if (approval->choice && !approval->choice->is_null()) {
    auto choice = read_card_choice(*approval->choice, card_ops->size());
    if (!choice.ok()) return Err(choice.error().message);
    ticked.clear();
    for (uint64_t i : *choice) ticked.push_back((*card_ops)[i]);
  }
  auto ops = parse_edit_operations(args);
  if (!ops.ok()) return Err(ops.error().message);
  // Compares all six fields of each operation, and their order. With A, B, C on the card and the
  // choice [0, 2], the arguments must hold exactly A, C; sending all three is refused.
  if (*ops != ticked)
    return Err(
        std::string("these changes are not the ones ticked on the approval card, so nothing was "
                    "saved; ask again"));
  const auto project = tools::ProjectPaths::from_scope(ctx.scope);
  // The target is worked out afresh. If a file has taken the review copy's name since the
  // proposal, the next free name, such as "(Quenmoor review 2)", differs from the card's and the
  // call stops, so the user does not get a file the card did not name.
  auto target = edit_target_path(project, *rel, overwrite);
  const std::string card_target = text_member(card, "target");
  if (!target.ok()) return Err(target.error().message);
  if (core::slash_path(*target) != card_target)
    return Err(card_target +
               " was created since the card was shown, so nothing was saved; ask again");
  auto operations = engine_operations(*ops);
  if (!operations.ok()) return Err(operations.error().message);
  const std::string author = text_member(card, "author");
  // Digest, author and target come from the card and not from the current state. With overwrite
  // the card's target equals the source in slash form, which is what makes the save path replace
  // in place.
  auto saved = apply_and_save_docx(guard, project, *rel, text_member(card, "sha256"), *operations,
                                   author, card_target, stop);
  if (!saved.ok()) return Err(saved.error().message);
  Json content;
  content["path"] = saved->target;
  content["original"] = core::slash_path(*rel);
  content["saved_as"] = overwrite ? "the original, replaced" : "a review copy beside the original";
  content["tracked_changes_written"] = saved->tracked_changes_written;
  content["changes_decided"] = string_list(saved->decided);
  content["author"] = author;
  if (!saved->left_for_word.empty()) content["left_for_word"] = string_list(saved->left_for_word);
  // Can't wrap below zero: the operations equal the ticked ones, which are picked from the card's
  // list. With five proposed and three kept, the note says 2 of the 5 were unticked, so the model
  // does not assume that all were made.
  const size_t unticked = card_ops->size() - ops->size();
  if (unticked != 0) {
    content["unticked"] = "The user unticked " + std::to_string(unticked) + " of the " +
                          std::to_string(card_ops->size()) +
                          " proposed changes on the card; they were not made.";
  }
  if (saved->previous_version) content["previous_version"] = *saved->previous_version;
  // The document is already saved at this point, so a path that fails to resolve must not turn the
  // call into an error; the provenance then names the project-relative target instead.
  auto written = tools::resolve_project_path(project, saved->target);
  core::ToolOutput output;
  output.content = std::move(content);
  output.provenance.push_back(core::Provenance{
      written.ok() ? tools::utf8_lossy(*written) : saved->target, saved->sha256, std::nullopt});
  return output;
}

std::shared_ptr<core::Tool> make_edit_docx_tool(std::shared_ptr<const DocxGuard> guard,
                                                AuthorProvider author) {
  return std::make_shared<EditDocxTool>(std::move(guard), std::move(author));
}

// The guard is copied into both tools, so they share one instance; the author provider goes to the
// editing tool alone and can be moved.
core::ToolList register_docx_tools(std::shared_ptr<const DocxGuard> guard, AuthorProvider author) {
  return {make_read_docx_tool(guard), make_edit_docx_tool(guard, std::move(author))};
}

}  // namespace qm::docx_tools
