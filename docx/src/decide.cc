// Deciding a change the way Word does: an accepted insertion keeps its runs
// and loses its wrapper, a rejected one goes whole; an accepted deletion
// goes whole, a rejected one gives its text back as ordinary runs.
#include "docx/edit.h"
#include "docx/package.h"
#include "docx/parse.h"
#include "docx/self_check.h"
#include "splice.h"

namespace qm::docx {
namespace {

// Copies `text` into a new string, swapping each `from` for `to`. The search goes on after each
// hit in the source, so inserted text is never scanned again. `from` must not be empty: an empty
// match would never move `at` forward.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, at)) {
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

bool xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A decided change's runs become ordinary text. A text element whose text
// begins or ends with white space and that does not say how its space is
// kept loses that space in an office suite, although the review showed it:
// such an element is given xml:space="preserve". `content` is the markup of
// [from, to) of `xml`.
std::string with_edge_space_kept(std::string content, std::string_view xml, uint64_t from,
                                 uint64_t to, const ParsedDocument& document, uint64_t paragraph) {
  // Offsets are relative to `from`, because `content` starts there. With `from` 100 and a `<w:t>`
  // starting at 120, the name ends at index 4 of the tag, so 24 is stored.
  std::vector<uint64_t> at;  // offsets in `content` after a start tag's name
  for (uint64_t p = paragraph; p < document.paragraphs.size(); ++p) {
    const Paragraph& para = document.paragraphs[p];
    // A change can run on into later paragraphs, so the walk starts at its own paragraph and stops
    // at the first one that begins at or after `to`.
    if (para.start >= to) break;
    for (const Run& run : para.runs) {
      if (run.end <= from || run.start >= to) continue;
      for (const RunPiece& piece : run.pieces) {
        // The empty test also guards the front() and back() calls below, which need at least one
        // character.
        if (piece.kind != PieceKind::Text || piece.text.empty()) continue;
        // Only pieces lying wholly inside the range have offsets valid in `content`, and a piece
        // without a start tag before its text has nowhere to put the attribute.
        if (piece.start < from || piece.end > to || piece.content_start <= piece.start) continue;
        if (!xml_space(piece.text.front()) && !xml_space(piece.text.back())) continue;
        const std::string_view tag = xml.substr(piece.start, piece.content_start - piece.start);
        // An element that already carries the attribute keeps it whatever its value; a second one
        // would make the XML malformed.
        if (tag.find("xml:space") != std::string_view::npos) continue;
        size_t name_end = 1;
        while (name_end < tag.size() && !xml_space(tag[name_end]) && tag[name_end] != '>' &&
               tag[name_end] != '/')
          ++name_end;
        at.push_back(piece.start - from + name_end);
      }
    }
  }
  // Inserting from the last offset to the first keeps the earlier offsets right, since each
  // insertion shifts only what follows it.
  for (auto it = at.rbegin(); it != at.rend(); ++it) content.insert(*it, " xml:space=\"preserve\"");
  return content;
}

}  // namespace

// Resolves the decisions to one verdict per change index. A change that only Word may decide is an
// error when named by id, but is merely reported in `left_for_word` when an author or catch-all
// decision reaches it. Any error discards the whole selection.
DResult<DecidableChanges> select_decidable_changes(const ParsedDocument& document,
                                                   const std::vector<Decision>& decisions) {
  DecidableChanges out;
  // Keeps a Word-only change from being reported twice when several decisions reach it, such as
  // one by author and one for everything.
  std::vector<bool> listed(document.changes.size(), false);
  for (const auto& decision : decisions) {
    std::vector<uint64_t> covered;
    if (decision.target.kind == DecisionTarget::Kind::Change) {
      const std::string& id = decision.target.value;
      uint64_t i = 0;
      while (i < document.changes.size() && document.changes[i].id != id) ++i;
      if (i == document.changes.size())
        return fail("there is no change " + id + " (check it against read_docx)");
      if (document.changes[i].word_only) {
        return fail(id + ": Open in Word to decide this change (" + *document.changes[i].word_only +
                    ")");
      }
      covered.push_back(i);
    } else {
      const bool by_author = decision.target.kind == DecisionTarget::Kind::Author;
      for (uint64_t i = 0; i < document.changes.size(); ++i) {
        const TrackedChange& c = document.changes[i];
        // A change without a recorded author matches no author decision.
        if (by_author && (!c.author || *c.author != decision.target.value)) continue;
        if (c.word_only) {
          if (!listed[i]) out.left_for_word.push_back(WordOnlyChange{c.id, *c.word_only});
          listed[i] = true;
          continue;
        }
        covered.push_back(i);
      }
      // Also reached when every match was Word-only, so such a decision fails rather than doing
      // nothing.
      if (covered.empty()) {
        return fail(by_author ? "there is no change by " + decision.target.value +
                                    " that Quenmoor can decide"
                              : std::string("there is no change that Quenmoor can decide"));
      }
    }
    for (uint64_t i : covered) {
      // emplace leaves an existing verdict in place, so repeating the same verdict is harmless,
      // while accepting c3 by id and rejecting it through its author fails.
      auto [it, inserted] = out.verdicts.emplace(i, decision.verdict);
      if (!inserted && it->second != decision.verdict) {
        return fail(document.changes[i].id + " is both accepted and rejected; decide it once");
      }
    }
  }
  return out;
}

// Turns each verdict into a rewrite of the original markup, splices them all at once, and returns
// the new package only after its text and its contents have been checked against views computed
// from the original model.
DResult<CheckedEdit> decide_changes_in(const DocxPackage& package, const ParsedDocument& document,
                                       const std::vector<Decision>& decisions) {
  if (decisions.empty()) return fail("no decisions given");
  auto selected = select_decidable_changes(document, decisions);
  if (!selected.ok()) return Err(std::move(selected).error());

  const std::string_view xml = package.document_xml;
  std::vector<Rewrite> rewrites;
  std::map<uint64_t, bool> rejected;
  for (const auto& [index, verdict] : selected->verdicts) {
    const TrackedChange& c = document.changes[index];
    const bool reject = verdict == Verdict::Reject;
    rejected.emplace(index, reject);
    std::string replacement;
    // Content survives for an accepted insertion or a rejected deletion. Otherwise `replacement`
    // stays empty and the whole element disappears.
    const bool kept =
        (c.kind == ChangeKind::Insertion && !reject) || (c.kind == ChangeKind::Deletion && reject);
    if (kept) {
      // Has to run before the tag renaming below, because the piece offsets refer to the original
      // markup and renaming shifts the bytes.
      replacement = with_edge_space_kept(
          std::string(xml.substr(c.content_start, c.content_end - c.content_start)), xml,
          c.content_start, c.content_end, document, c.paragraph);
    }
    if (c.kind == ChangeKind::Deletion && reject) {
      // The opening pattern stops before the `>`, so attributes survive, including an xml:space
      // added just above: `<w:delText xml:space="preserve">` becomes `<w:t xml:space="preserve">`.
      replacement = replace_all(replace_all(std::move(replacement), "<w:delText", "<w:t"),
                                "</w:delText>", "</w:t>");
    }
    // The span covers the wrapper while the replacement holds only what was inside it, which is
    // how the wrapper is dropped.
    rewrites.push_back(Rewrite{c.start, c.end, std::move(replacement)});
  }
  auto new_xml = splice_rewrites(xml, rewrites);
  if (!new_xml) return fail("internal error: two decided changes overlap");

  std::vector<std::string> accepted_views, rejected_views;
  // The expected texts come from the original model and the verdicts, not from the spliced markup,
  // so the checks below compare two separate derivations.
  for (const auto& p : document.paragraphs) {
    DecidedTexts views = texts_with_decisions(p, rejected);
    accepted_views.push_back(std::move(views.text));
    rejected_views.push_back(std::move(views.old_text));
  }
  // The text is proved before it is packed, as the edit writer does.
  std::map<std::string, std::string> parts;
  // The map holds the only copy of the new text; the reference stays valid because `parts` is not
  // changed afterwards.
  const std::string& edited_xml =
      parts.emplace("word/document.xml", std::move(*new_xml)).first->second;
  ProvenText proof{edited_xml, prove_document_text(xml, document, edited_xml, accepted_views,
                                                   rejected_views, rewrites)};
  auto edited = rewrite_package(package, parts);
  if (!edited.ok()) return Err(std::move(edited).error());
  auto checked = check_edited_package(package, document, std::move(*edited), accepted_views,
                                      rejected_views, rewrites, &proof);
  if (!checked.ok()) return Err(std::move(checked).error());
  // Decided and remaining changes must add up to the original count: with five changes and two
  // decided, the edited document must still hold three.
  if (selected->verdicts.size() + checked->document.changes.size() != document.changes.size()) {
    return fail("self-check: the result does not hold the changes left undecided");
  }
  // Ids are taken from the original document, since the edited one no longer holds the decided
  // changes and its parse numbers the rest afresh.
  for (const auto& [index, verdict] : selected->verdicts)
    checked->decided.push_back(DecidedChange{document.changes[index].id, verdict});
  checked->left_for_word = std::move(selected->left_for_word);
  return checked;
}

// Runs the whole path from raw package bytes: open, parse, then decide_changes_in. The first error
// is passed on unchanged, and an empty decision list fails before the package is opened.
DResult<DecideOutcome> decide_changes(const std::string& bytes,
                                      const std::vector<Decision>& decisions) {
  if (decisions.empty()) return fail("no decisions given");
  auto package = open_docx(bytes);
  if (!package.ok()) return Err(std::move(package).error());
  auto document = parse_document(package->document_xml);
  if (!document.ok()) return Err(std::move(document).error());
  auto checked = decide_changes_in(*package, *document, decisions);
  if (!checked.ok()) return Err(std::move(checked).error());
  return DecideOutcome{std::move(checked->package.bytes), std::move(checked->decided),
                       std::move(checked->left_for_word)};
}

}  // namespace qm::docx
