/*
 * Proves that an edit to a docx changed only what it was meant to change. The edited text is
 * parsed again and each paragraph is compared with the text expected when its changes are accepted
 * and when they are rejected, along with its mark, style and numbering. The bytes outside the
 * rewrites must match the original exactly. The package check opens the edited archive first,
 * proves its document text, then compares the other entries, and returns the opened package with
 * the parsed document. A narrower route parses a single paragraph's window and relies on parser
 * states taken from the original.
 */
#include "docx/self_check.h"

#include <limits>

#include "docx/parse.h"
#include "file-guard/zip.h"
#include "splice.h"

namespace qm::docx {
namespace {

// Two absent values count as equal, and an absent one never equals a present one, so gaining or
// losing a change is a difference too.
bool same_ref(const std::optional<ChangeRef>& a, const std::optional<ChangeRef>& b) {
  if (!a || !b) return !a && !b;
  return a->kind == b->kind && a->w_id == b->w_id && a->author == b->author && a->date == b->date;
}

bool same_numbering(const std::optional<NumberingRef>& a, const std::optional<NumberingRef>& b) {
  if (!a || !b) return !a && !b;
  return a->num_id == b->num_id && a->ilvl == b->ilvl;
}

// Walks both texts with one cursor each, comparing the stretches between rewrites. Take "abcdef"
// with [2,4) replaced by "XYZ", giving "abXYZef": "ab" matches, the cursors move to 4 and 5, and
// the tails "ef" match. Only the length of a replacement is used here; its content is not
// compared.
bool outside_unchanged(std::string_view before, std::string_view after,
                       const std::vector<Rewrite>& rewrites) {
  uint64_t at_before = 0, at_after = 0;
  for (const auto& r : rewrites) {
    // Rewrites must be sorted and must not overlap, with offsets into the original text. This test
    // also keeps the unsigned subtraction below from wrapping.
    if (r.start < at_before || r.end < r.start || r.end > before.size()) return false;
    const uint64_t length = r.start - at_before;
    // An earlier replacement may have pushed at_after past the end of the edited text, where
    // substr would throw; this catches that before the comparison.
    if (at_after + length > after.size()) return false;
    if (before.substr(at_before, length) != after.substr(at_after, length)) return false;
    at_before = r.end;
    at_after += length + r.replacement.size();
  }
  // The last replacement has had no such test yet, so the cursor is tested once more before the
  // tails are compared.
  if (at_after > after.size()) return false;
  return before.substr(at_before) == after.substr(at_after);
}

// The archive as the strict reader sees it (every entry's stored bytes in
// place), or nothing when that reader does not take it or counts its
// entries otherwise; the entries are then compared through libzip alone.
std::optional<fileguard::AuditedZip> audited(std::string_view bytes, uint64_t count) {
  auto zip = fileguard::audit_zip(bytes);
  // A matching count is what lets copied_raw index the entries by the package's own entry number.
  if (!zip.ok() || zip->entries.size() != count) return std::nullopt;
  return std::move(*zip);
}

// Entry `i` was copied raw: same method, CRC, size and stored bytes.
bool copied_raw(const std::optional<fileguard::AuditedZip>& a,
                const std::optional<fileguard::AuditedZip>& b, uint64_t i) {
  // False here means only that equality was not shown. The caller then compares the inflated
  // content, so an archive the strict reader declines is not thereby a failure.
  if (!a || !b) return false;
  const fileguard::ZipEntry& x = a->entries[i];
  const fileguard::ZipEntry& y = b->entries[i];
  return x.method == y.method && x.crc32 == y.crc32 && x.expanded_size == y.expanded_size &&
         a->bytes.substr(x.data_offset, x.compressed_size) ==
             b->bytes.substr(y.data_offset, y.compressed_size);
}

// Every entry but word/document.xml holds what it held. An entry copied
// raw holds the same content without inflating either copy: the pictures
// of a package are compared where they lie in the two buffers, and libzip
// opens the archives only for an entry that differs there.
DStatus same_entries(const DocxPackage& original, const DocxPackage& edited) {
  // Equal counts let one index serve both packages below. Names are compared position by position,
  // so reordered entries fail as well.
  if (original.entries.size() != edited.entries.size())
    return fail("self-check: the package entries changed");
  const uint64_t n = original.entries.size();
  const auto strict_a = audited(original.bytes, n);
  const auto strict_b = audited(edited.bytes, n);
  std::unique_ptr<zip::ZipReader> a, b;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string& name = original.entries[i];
    if (name != edited.entries[i]) return fail("self-check: " + name + " changed");
    // The document part is expected to differ and is left to prove_document_text.
    if (name == "word/document.xml" || copied_raw(strict_a, strict_b, i)) continue;
    // Both readers are opened together, at the first entry that needs them, and kept for the later
    // ones, so testing one pointer is enough.
    if (!a) {
      auto ra = zip::ZipReader::open(original.bytes, false);
      if (!ra.ok()) return fail(ra.error());
      auto rb = zip::ZipReader::open(edited.bytes, false);
      if (!rb.ok()) return fail(rb.error());
      a = std::move(*ra);
      b = std::move(*rb);
    }
    // An entry that cannot be read within the limit fails the whole check instead of being passed
    // over.
    auto ca = a->read(i, kPartReadLimit);
    if (!ca.ok()) return fail(ca.error());
    auto cb = b->read(i, kPartReadLimit);
    if (!cb.ok()) return fail(cb.error());
    if (*ca != *cb) return fail("self-check: " + name + " changed");
  }
  return {};
}

}  // namespace

// Paragraphs are matched by position: accepted[i] and rejected[i] belong to paragraph i of the
// original, and the edited text must keep the same number of paragraphs.
DResult<ParsedDocument> prove_document_text(std::string_view original_xml,
                                            const ParsedDocument& original_document,
                                            std::string_view edited_xml,
                                            const std::vector<std::string>& accepted,
                                            const std::vector<std::string>& rejected,
                                            const std::vector<Rewrite>& rewrites) {
  const auto& before = original_document.paragraphs;
  if (accepted.size() != before.size() || rejected.size() != before.size()) {
    return fail("self-check: internal error, a view per paragraph was not given");
  }
  auto document = parse_document(edited_xml);
  if (!document.ok())
    return fail_with_cause("self-check: the result does not parse", std::move(document).error());
  const auto& after = document->paragraphs;
  // Must come before the loop, which indexes both lists with the same i.
  if (after.size() != before.size()) return fail("self-check: the paragraph count changed");
  for (size_t i = 0; i < before.size(); ++i) {
    const std::string& id = before[i].id;
    if (after[i].text != accepted[i]) {
      return fail("self-check: accepting every change in " + id +
                  " does not give the asked-for text");
    }
    if (after[i].old_text != rejected[i]) {
      return fail("self-check: rejecting every change in " + id +
                  " does not give the original text");
    }
    if (!same_ref(after[i].mark_change, before[i].mark_change) ||
        after[i].style != before[i].style ||
        !same_numbering(after[i].numbering, before[i].numbering)) {
      return fail("self-check: the paragraph properties of " + id + " changed");
    }
  }
  // The loop compares only texts, marks, styles and numbering. This covers the remaining markup,
  // byte for byte, wherever no rewrite applies.
  if (!outside_unchanged(original_xml, edited_xml, rewrites)) {
    return fail("self-check: bytes outside the edit changed");
  }
  return std::move(*document);
}

// Parses just the edited paragraph, with `before` and `after` being the parser states at its start
// and end in the original. An empty result covers both input this route does not take and a
// comparison that failed, without saying which.
std::optional<ParsedDocument> prove_paragraph_text(
    std::string_view original_xml, const ParsedDocument& original_document, uint64_t index,
    const ParserState& before, const ParserState& after, std::string_view edited_xml,
    const std::string& accepted, const std::vector<Rewrite>& rewrites) {
  if (index >= original_document.paragraphs.size() || rewrites.empty()) return std::nullopt;
  const Paragraph& p = original_document.paragraphs[index];
  int64_t delta = 0;
  for (const auto& r : rewrites) {
    if (r.start < p.start || r.end > p.end || r.end < r.start) return std::nullopt;
    // Signed arithmetic, because a rewrite may shrink the text. For a paragraph at [100,160),
    // replacing [120,130) with 25 bytes gives a delta of 15 and a new end of 175. The start stays
    // at 100 because every rewrite lies inside the paragraph.
    delta += static_cast<int64_t>(r.replacement.size()) - static_cast<int64_t>(r.end - r.start);
  }
  const int64_t end = static_cast<int64_t>(p.end) + delta;
  if (end < static_cast<int64_t>(p.start) || end > static_cast<int64_t>(edited_xml.size()))
    return std::nullopt;
  auto window = parse_window(edited_xml, p.start, static_cast<uint64_t>(end), before);
  if (!window.ok() || window->document.paragraphs.size() != 1) return std::nullopt;
  // The text after the paragraph is the original's, read from the same
  // state: it parses as it did. Only the count of changes moves on.
  ParserState expected = after;
  // Taking the count from the window leaves the rest of the state to decide the comparison.
  expected.changes = window->after.changes;
  if (window->after != expected) return std::nullopt;
  Paragraph& q = window->document.paragraphs[0];
  if (q.text != accepted || q.old_text != p.old_text || !same_ref(q.mark_change, p.mark_change) ||
      q.style != p.style || !same_numbering(q.numbering, p.numbering) ||
      !outside_unchanged(original_xml, edited_xml, rewrites)) {
    return std::nullopt;
  }
  // The result is sparse: it has the original's paragraph count, but only the entry at `index` is
  // filled in.
  ParsedDocument out;
  out.paragraphs.resize(original_document.paragraphs.size());
  out.paragraphs[index] = std::move(q);
  // Placeholders stand in for the changes before this paragraph, so its own keep their
  // document-wide positions. With before.changes at 3, slots 0 to 2 are placeholders and the first
  // change of the window lands at 3. Changes after the paragraph are not listed.
  out.changes.resize(before.changes);
  // The largest value cannot be a real paragraph index, so a placeholder matches no paragraph.
  for (auto& c : out.changes) c.paragraph = std::numeric_limits<uint64_t>::max();
  for (auto& c : window->document.changes) out.changes.push_back(std::move(c));
  return out;
}

// Using the original's old_text as the expectation means an edit must leave the rejected view of
// each paragraph as it was.
std::vector<std::string> rejected_texts(const ParsedDocument& document) {
  std::vector<std::string> rejected;
  rejected.reserve(document.paragraphs.size());
  for (const auto& p : document.paragraphs) rejected.push_back(p.old_text);
  return rejected;
}

// `proven` may be null. When its text equals the archive's document part, its answer is moved out
// and replaces a second parse, so the caller must not read that answer afterwards.
DResult<CheckedEdit> check_edited_package(
    const DocxPackage& original, const ParsedDocument& original_document, std::string edited,
    const std::vector<std::string>& accepted, const std::vector<std::string>& rejected,
    const std::vector<Rewrite>& rewrites, ProvenText* proven) {
  // Repeated from prove_document_text because the path through `proven` does not call it.
  if (accepted.size() != original_document.paragraphs.size() ||
      rejected.size() != original_document.paragraphs.size()) {
    return fail("self-check: internal error, a view per paragraph was not given");
  }
  auto package = open_docx(std::move(edited));
  if (!package.ok())
    return fail_with_cause("self-check: the result does not open", std::move(package).error());
  // Parsing is a function of the text alone: when the archive holds the
  // very text the writer proved, its answer is what these checks would say.
  auto document = proven && package->document_xml == proven->xml
                      ? std::move(proven->answer)
                      : prove_document_text(original.document_xml, original_document,
                                            package->document_xml, accepted, rejected, rewrites);
  if (!document.ok()) return Err(std::move(document).error());
  DStatus entries = same_entries(original, *package);
  if (!entries.ok()) return Err(std::move(entries).error());
  CheckedEdit out;
  // Moved only now, since the entry comparison above still reads the package.
  out.package = std::move(*package);
  out.document = std::move(*document);
  return out;
}

// Passing null for `proven` forces the full proof. The opened package is dropped and only the
// parsed document is returned.
DResult<ParsedDocument> self_check_edit(const DocxPackage& original,
                                        const ParsedDocument& original_document,
                                        const std::string& edited,
                                        const std::vector<std::string>& accepted,
                                        const std::vector<std::string>& rejected,
                                        const std::vector<Rewrite>& rewrites) {
  auto checked = check_edited_package(original, original_document, edited, accepted, rejected,
                                      rewrites, nullptr);
  if (!checked.ok()) return Err(std::move(checked).error());
  return std::move(checked->document);
}

// Works on the text alone: no archive is opened, so the other entries of a package are not
// compared.
DResult<ParsedDocument> self_check_document_text(std::string_view original_xml,
                                                 const ParsedDocument& original_document,
                                                 std::string_view edited_xml,
                                                 const std::vector<std::string>& accepted,
                                                 const std::vector<Rewrite>& rewrites) {
  return prove_document_text(original_xml, original_document, edited_xml, accepted,
                             rejected_texts(original_document), rewrites);
}

// Same expectation for rejected changes as self_check_document_text, but run on the whole archive,
// other entries included.
DResult<ParsedDocument> self_check_text_edits(const DocxPackage& original,
                                              const ParsedDocument& original_document,
                                              const std::string& edited,
                                              const std::vector<std::string>& accepted,
                                              const std::vector<Rewrite>& rewrites) {
  return self_check_edit(original, original_document, edited, accepted,
                         rejected_texts(original_document), rewrites);
}

}  // namespace qm::docx
