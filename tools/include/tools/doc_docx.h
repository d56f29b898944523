// The Word writer: blocks of a document specification become a new .docx
// package in the house style (A4, Calibri, nine paragraph styles, native
// list numbering, full-width tables whose header row repeats, a page-number
// footer on documents of 12 blocks or more), and the package check that
// reads the written bytes back as an outside reader would before anything
// reaches the project. Every part is written as text with each element's
// children in the order the WordprocessingML schema lays down (Word refuses
// out-of-order children that other suites accept). Pure functions over
// memory; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/doc_spec.h"
#include "tools/error.h"

namespace qm::tools {

// The request's counts the package check compares the package against.
struct DocxCounts {
  size_t blocks = 0;
  size_t list_items = 0;  // over all list blocks
  size_t tables = 0;
  size_t numbered_lists = 0;  // numbered list blocks with items
};
DocxCounts docx_counts(const std::vector<Block>& blocks);

// The document model: every part's name and XML text, in package order.
struct DocxDocument {
  struct Part {
    std::string name;
    std::string xml;
  };
  std::vector<Part> parts;
};

// The first text of the blocks XML 1.0 cannot carry (C0 controls other than
// tab, line feed and carriage return; U+FFFE and U+FFFF): the sentence
// "the document text has a control character Word cannot store".
std::optional<std::string> docx_text_fault(const std::vector<Block>& blocks);

// One house paragraph style as a <w:style> element; with an outline level
// it also keeps with the next paragraph and keeps its lines together.
std::string docx_paragraph_style(std::string_view id, std::string_view name, unsigned size,
                                 std::string_view colour, bool bold, unsigned before,
                                 unsigned after, std::optional<unsigned> outline_level);

// The whole model; fails only with "table header must contain at least one
// column" or "table rows must contain the same number of cells as the
// header", the first offending table in block order deciding.
Result<DocxDocument, std::string> compose_docx_document(const std::vector<Block>& blocks);

// The package bytes of the model (deflated entries, fixed times); the
// second form takes the parts' texts instead of copying them.
TResult<std::string> pack_docx(const DocxDocument& document);
TResult<std::string> pack_docx(DocxDocument&& document);

// Marks the first row of every table of word/document.xml as a repeating
// header (<w:tblHeader /> before its first </w:trPr>), every other entry
// kept as it was.
TResult<std::string> finish_table_xml(std::string_view package);

// The same marks in the model's word/document.xml, with finish_table_xml's
// failures. create_docx marks the body before packing it, so the package
// holds the body deflated once; finish_table_xml then finds every table
// marked and leaves the package as it is.
TStatus mark_table_headers(DocxDocument& document);

inline constexpr uint64_t kDocxPackageLimit = 20'971'520;

// Success, or the first failed check: size, archive, required parts, body,
// well-formed XML, styles used and house styles defined, native list
// numbering with a numbering instance of its own restarting at 1 for each
// numbered list, table count and construction.
TStatus validate_docx_package(std::string_view package, const DocxCounts& counts);

}  // namespace qm::tools
