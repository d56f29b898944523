/*
 * Feeds the self-check edited packages that are right or wrong in a known way and compares its
 * answer with the exact expected sentence. The original is built from a small two-paragraph body,
 * and the edited side is the same package with some detail altered. The table covers the checks on
 * text, properties, bytes and entries; the later tests cover recompressed parts, archives the
 * strict reader refuses, and a proof carried over from an earlier check. Where a package breaks
 * several rules, the sentence shows which check answers first, so the expected messages also fix
 * the order of the checks.
 */
#include "docx/self_check.h"

#include <gtest/gtest.h>

#include "../src/splice.h"
#include "docx_fixture.h"
#include "file-guard/zip.h"

namespace qm::docx {
namespace {

using namespace testing;

// Only the first paragraph has properties, so a change of style can be pinned on p1, while the
// text edits go to p2.
const std::string kBody =
    "<w:p><w:pPr><w:pStyle w:val=\"Body\"/></w:pPr><w:r><w:t>one</w:t></w:r></w:p>"
    "<w:p><w:r><w:t>two</w:t></w:r></w:p>";

// Entries are written in the order given, which lets a test reorder or drop them. Whatever content
// the list has for word/document.xml is ignored in favour of the document argument.
std::string with_entries(const std::string& document,
                         std::vector<std::pair<std::string, std::string>> entries) {
  ZipMaker zip;
  for (auto& [name, content] : entries)
    zip.add(name == "word/document.xml" ? ZipMakerEntry{name, document}
                                        : ZipMakerEntry{name, content});
  return zip.bytes();
}

const std::vector<std::pair<std::string, std::string>> kEntries = {
    {"[Content_Types].xml", "<Types/>"},
    {"word/document.xml", ""},
    {"word/styles.xml", "<w:styles/>"}};

// Checks an edited package against the fixed original and flattens the outcome to "ok" or the
// message, so each table row can state its result as one string.
std::string check(const std::string& edited, std::vector<std::string> accepted,
                  std::vector<std::string> rejected, std::vector<Rewrite> rewrites = {}) {
  auto original = open_docx(with_entries(document_xml(kBody), kEntries));
  EXPECT_TRUE(original.ok());
  auto document = parse_document(original->document_xml);
  auto result = self_check_edit(*original, *document, edited, accepted, rejected, rewrites);
  return result.ok() ? "ok" : result.error().message;
}

TEST(SelfCheckEdit, Table) {
  const std::string same = document_xml(kBody);
  const std::vector<std::string> texts = {"one", "two"};
  // The offset serves twice: to alter the text, and as the start of the rewrites below, which
  // count in bytes of the original document.
  const size_t two = same.find("two");
  // Replaced without tracking, so both views now read TWO. With the original texts as expectation
  // the accepting check answers; once "TWO" is expected there, the rejecting check does.
  std::string retitled = same;
  retitled.replace(two, 3, "TWO");
  // Both style names have four letters and the text stays the same, so only the paragraph
  // properties differ.
  std::string restyled = same;
  restyled.replace(restyled.find("Body"), 4, "Head");
  // The added space changes bytes but not the meaning of the XML. It is refused when undeclared
  // and passes when a rewrite names the 11 original bytes and their new text.
  std::string sect = same;
  sect.replace(sect.find("<w:sectPr/>"), 11, "<w:sectPr />");
  std::string extra = same;
  extra.insert(extra.find("<w:sectPr/>"), "<w:p/>");
  // The same three entries in another order: position counts, and the mismatch is reported under
  // the name of the original's first entry.
  auto swapped = kEntries;
  std::swap(swapped[0], swapped[2]);
  auto fewer = kEntries;
  fewer.pop_back();
  // An equivalent spelling of the same empty element still counts as a change, because other parts
  // are compared by content and not by meaning.
  auto restyled_part = kEntries;
  restyled_part[2].second = "<w:styles></w:styles>";
  // Columns: edited package, expected text per paragraph after accepting, the same after
  // rejecting, declared rewrites, expected answer.
  const std::tuple<std::string, std::vector<std::string>, std::vector<std::string>,
                   std::vector<Rewrite>, std::string>
      cases[] = {
          {with_entries(same, kEntries), texts, texts, {}, "ok"},
          {with_entries(same, kEntries),
           {"one"},
           texts,
           {},
           "self-check: internal error, a view per paragraph was not given"},
          {"not a zip", texts, texts, {}, "self-check: the result does not open"},
          {with_entries(same.substr(0, same.size() - 5), kEntries),
           texts,
           texts,
           {},
           "self-check: the result does not parse"},
          {with_entries(extra, kEntries),
           texts,
           texts,
           {},
           "self-check: the paragraph count changed"},
          {with_entries(retitled, kEntries),
           texts,
           texts,
           {},
           "self-check: accepting every change in p2 does not give the asked-for text"},
          {with_entries(retitled, kEntries),
           {"one", "TWO"},
           texts,
           {},
           "self-check: rejecting every change in p2 does not give the original text"},
          {with_entries(restyled, kEntries),
           texts,
           texts,
           {},
           "self-check: the paragraph properties of p1 changed"},
          {with_entries(sect, kEntries),
           texts,
           texts,
           {},
           "self-check: bytes outside the edit changed"},
          {with_entries(sect, kEntries),
           texts,
           texts,
           {{same.find("<w:sectPr/>"), same.find("<w:sectPr/>") + 11, "<w:sectPr />"}},
           "ok"},
          {with_entries(same, kEntries), texts, texts, {{two, two + 3, "two"}}, "ok"},
          {with_entries(same, kEntries),
           texts,
           texts,
           {{two, two + 3, "two!"}},
           "self-check: bytes outside the edit changed"},
          {with_entries(same, swapped),
           texts,
           texts,
           {},
           "self-check: [Content_Types].xml changed"},
          {with_entries(same, fewer), texts, texts, {}, "self-check: the package entries changed"},
          {with_entries(same, restyled_part),
           texts,
           texts,
           {},
           "self-check: word/styles.xml changed"},
      };
  for (const auto& [edited, accepted, rejected, rewrites, want] : cases) {
    EXPECT_EQ(check(edited, accepted, rejected, rewrites), want);
  }
}

TEST(SelfCheckEdit, ARecompressedPartWithTheSameTextPasses) {
  ZipMaker zip;
  for (const auto& [name, content] : kEntries) {
    // The last field is false for the styles part alone, so that part is packed differently from
    // the original while its inflated content is equal.
    zip.add(ZipMakerEntry{name, name == "word/document.xml" ? document_xml(kBody) : content,
                          name != "word/styles.xml"});
  }
  EXPECT_EQ(check(zip.bytes(), {"one", "two"}, {"one", "two"}), "ok");
}

TEST(SelfCheckEdit, ArchivesTheStrictReaderRefusesAreComparedThroughLibzip) {
  // An entry name that is not UTF-8 (read as code page 437): libzip takes
  // the archive, the strict reader does not, so every entry is inflated and
  // compared.
  auto entries = kEntries;
  entries.push_back({"pictures/\x81.bin", "picture"});
  auto original = open_docx(with_entries(document_xml(kBody), entries));
  ASSERT_TRUE(original.ok());
  // Makes sure the archive really takes the libzip route; if the strict reader accepted it, the
  // test would pass without covering that comparison.
  ASSERT_FALSE(fileguard::audit_zip(original->bytes).ok());
  auto document = parse_document(original->document_xml);
  ASSERT_TRUE(document.ok());
  // The document stays the same in each call, so only the other entries can cause a difference.
  auto check_entries = [&](const std::vector<std::pair<std::string, std::string>>& edited) {
    const std::vector<std::string> texts = {"one", "two"};
    auto result = self_check_edit(*original, *document, with_entries(document_xml(kBody), edited),
                                  texts, texts, {});
    return result.ok() ? "ok" : result.error().message;
  };
  EXPECT_EQ(check_entries(entries), "ok");
  auto changed = entries;
  changed.back().second = "another picture";
  // Byte 0x81 is ü in code page 437, so the message shows the entry under its converted name and
  // not the raw byte.
  EXPECT_EQ(check_entries(changed), "self-check: pictures/\u00fc.bin changed");
}

// A proof pairs a document text with the answer already reached for it, and that answer may be
// used only when the archive holds exactly this text.
TEST(SelfCheckEdit, AProvenTextStandsOnlyForItself) {
  auto original = open_docx(with_entries(document_xml(kBody), kEntries));
  ASSERT_TRUE(original.ok());
  auto document = parse_document(original->document_xml);
  ASSERT_TRUE(document.ok());
  const std::vector<std::string> texts = {"one", "two"};
  std::string retitled = document_xml(kBody);
  retitled.replace(retitled.find("two"), 3, "TWO");
  // archived is the text put into the package and proven_xml the text the proof speaks for;
  // passing them separately lets a call make them agree or differ. proven_xml is a view, so the
  // string behind it must live until the call returns, as the temporaries below do.
  auto run = [&](const std::string& archived, std::string_view proven_xml,
                 DResult<ParsedDocument> answer) {
    ProvenText proof{proven_xml, std::move(answer)};
    auto checked = check_edited_package(*original, *document, with_entries(archived, kEntries),
                                        texts, texts, {}, &proof);
    return checked.ok() ? "ok" : checked.error().message;
  };
  // The archive holds the proven text: the proof's answer stands, even a
  // refusal the checks would not give.
  EXPECT_EQ(run(document_xml(kBody), document_xml(kBody), fail("the proof's own refusal")),
            "the proof's own refusal");
  EXPECT_EQ(run(document_xml(kBody), document_xml(kBody), *document), "ok");
  // It holds other text: the checks run on what it holds.
  EXPECT_EQ(run(retitled, document_xml(kBody), *document),
            "self-check: accepting every change in p2 does not give the asked-for text");
  // An archive that does not open fails first, whatever was proven.
  const std::string same = document_xml(kBody);
  // The proof carries a refusal of its own, so the message shows which of the two failures was
  // reported.
  ProvenText proof{same, fail("the proof's own refusal")};
  auto broken = check_edited_package(*original, *document, "not a zip", texts, texts, {}, &proof);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "self-check: the result does not open");
}

}  // namespace
}  // namespace qm::docx
