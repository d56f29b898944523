#include "docx/self_check.h"

#include "docx/parse.h"

namespace qm::docx {
namespace {

bool same_ref(const std::optional<ChangeRef>& a, const std::optional<ChangeRef>& b) {
  if (!a || !b) return !a && !b;
  return a->kind == b->kind && a->w_id == b->w_id && a->author == b->author && a->date == b->date;
}

bool same_numbering(const std::optional<NumberingRef>& a, const std::optional<NumberingRef>& b) {
  if (!a || !b) return !a && !b;
  return a->num_id == b->num_id && a->ilvl == b->ilvl;
}

bool outside_unchanged(std::string_view before, std::string_view after,
                       const std::vector<Rewrite>& rewrites) {
  uint64_t at_before = 0, at_after = 0;
  for (const auto& r : rewrites) {
    if (r.start < at_before || r.end < r.start || r.end > before.size()) return false;
    const uint64_t length = r.start - at_before;
    if (at_after + length > after.size()) return false;
    if (before.substr(at_before, length) != after.substr(at_after, length)) return false;
    at_before = r.end;
    at_after += length + r.replacement.size();
  }
  if (at_after > after.size()) return false;
  return before.substr(at_before) == after.substr(at_after);
}

// Two entries hold the same content. Entries copied raw (same method, CRC,
// sizes and compressed bytes) are equal without inflating either.
DResult<bool> same_content(const ZipReader& a, const ZipReader& b, uint64_t i,
                           const ZipEntryInfo& ia, const ZipEntryInfo& ib) {
  if (ia.method == ib.method && ia.crc == ib.crc && ia.size == ib.size &&
      ia.compressed_size == ib.compressed_size) {
    auto raw_a = a.read_compressed(i, ia.compressed_size);
    auto raw_b = b.read_compressed(i, ib.compressed_size);
    if (raw_a.ok() && raw_b.ok() && *raw_a == *raw_b) return true;
  }
  auto ca = a.read(i, kPartReadLimit);
  if (!ca.ok()) return fail(ca.error());
  auto cb = b.read(i, kPartReadLimit);
  if (!cb.ok()) return fail(cb.error());
  return *ca == *cb;
}

DStatus same_entries(std::string_view before, std::string_view after) {
  auto a = ZipReader::open(before, false);
  if (!a.ok()) return fail(a.error());
  auto b = ZipReader::open(after, false);
  if (!b.ok()) return fail(b.error());
  if ((*a)->count() != (*b)->count()) return fail("self-check: the package entries changed");
  for (uint64_t i = 0; i < (*a)->count(); ++i) {
    auto ia = (*a)->entry(i);
    if (!ia.ok()) return fail(ia.error());
    auto ib = (*b)->entry(i);
    if (!ib.ok()) return fail(ib.error());
    if (ia->name != ib->name) return fail("self-check: " + ia->name + " changed");
    if (ia->name == "word/document.xml") continue;
    auto same = same_content(**a, **b, i, *ia, *ib);
    if (!same.ok()) return Err(std::move(same).error());
    if (!*same) return fail("self-check: " + ia->name + " changed");
  }
  return {};
}

}  // namespace

namespace {

DResult<ParsedDocument> check_parsed_text(std::string_view original_xml,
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
  if (!outside_unchanged(original_xml, edited_xml, rewrites)) {
    return fail("self-check: bytes outside the edit changed");
  }
  return std::move(*document);
}

std::vector<std::string> rejected_texts(const ParsedDocument& document) {
  std::vector<std::string> rejected;
  rejected.reserve(document.paragraphs.size());
  for (const auto& p : document.paragraphs) rejected.push_back(p.old_text);
  return rejected;
}

}  // namespace

DResult<ParsedDocument> self_check_edit(const DocxPackage& original,
                                        const ParsedDocument& original_document,
                                        const std::string& edited,
                                        const std::vector<std::string>& accepted,
                                        const std::vector<std::string>& rejected,
                                        const std::vector<Rewrite>& rewrites) {
  if (accepted.size() != original_document.paragraphs.size() ||
      rejected.size() != original_document.paragraphs.size()) {
    return fail("self-check: internal error, a view per paragraph was not given");
  }
  auto package = open_docx(edited);
  if (!package.ok())
    return fail_with_cause("self-check: the result does not open", std::move(package).error());
  auto document = check_parsed_text(original.document_xml, original_document, package->document_xml,
                                    accepted, rejected, rewrites);
  if (!document.ok()) return Err(std::move(document).error());
  DStatus entries = same_entries(original.bytes, edited);
  if (!entries.ok()) return Err(std::move(entries).error());
  return std::move(*document);
}

DResult<ParsedDocument> self_check_document_text(std::string_view original_xml,
                                                 const ParsedDocument& original_document,
                                                 std::string_view edited_xml,
                                                 const std::vector<std::string>& accepted,
                                                 const std::vector<Rewrite>& rewrites) {
  return check_parsed_text(original_xml, original_document, edited_xml, accepted,
                           rejected_texts(original_document), rewrites);
}

DResult<ParsedDocument> self_check_text_edits(const DocxPackage& original,
                                              const ParsedDocument& original_document,
                                              const std::string& edited,
                                              const std::vector<std::string>& accepted,
                                              const std::vector<Rewrite>& rewrites) {
  return self_check_edit(original, original_document, edited, accepted,
                         rejected_texts(original_document), rewrites);
}

}  // namespace qm::docx
