// Building blocks of the Word writer and the Word edit tool: table column
// weights and widths in twips, header and body cells, the text of a run,
// three patterns the package check runs over the written parts, the member
// names of a text run and of an edit operation, the type descriptions of the
// block specification's reader, and the validation of a list of edits.
// Pure functions; the patterns are compiled once on first use and then
// shared read-only by every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <re2/re2.h>

#include "base/json.h"
#include "base/result.h"

namespace qm::tools {

// The text width of the page the Word writer lays out (A4 less margins).
inline constexpr uint64_t kDocxTableWidth = 9'360;

// One weight per header column: sqrt of the longest text of the column in
// characters, clamped to 4..100. Rows are as long as the header.
std::vector<double> docx_column_weights(const std::vector<std::string>& headers,
                                        const std::vector<std::vector<std::string>>& rows);
// minimum + round(free * weight / total) for each weight, half away from zero.
std::vector<uint64_t> docx_column_widths(const std::vector<double>& weights, uint64_t minimum,
                                         uint64_t free, double total);
// The whole layout of one table: minimum per column count, the weighted
// share or an even split, the rounding difference on the last column, so
// the widths always add up to the table width.
std::vector<uint64_t> docx_table_widths(const std::vector<std::string>& headers,
                                        const std::vector<std::vector<std::string>>& rows);

// A table cell as the writer emits it.
struct DocxCell {
  uint64_t width = 0;   // twentieths of a point
  bool header = false;  // shaded F2F4F7, style TableHeader; else TableBody
  std::string text;     // already passed through docx_run_text
  bool operator==(const DocxCell&) const = default;
};
// The text on one line: each line feed, carriage return or CR LF pair
// becomes one space; all else kept.
std::string docx_run_text(std::string_view text);
std::vector<DocxCell> docx_header_cells(const std::vector<std::string>& texts,
                                        const std::vector<uint64_t>& widths);
std::vector<DocxCell> docx_body_cells(const std::vector<std::string>& texts,
                                      const std::vector<uint64_t>& widths);
// The cell's WordprocessingML: <w:tc> with width, shading for a header, one
// paragraph of the cell's style that keeps its lines together, holding one
// space-preserving run.
std::string docx_cell_xml(const DocxCell& cell);
// The same, appended to `out`.
void append_docx_cell_xml(std::string& out, const DocxCell& cell);
// docx_run_text(text) escaped for XML character data, appended to `out` in
// one pass (the writer builds the whole body as one text).
void append_docx_text(std::string& out, std::string_view text);

const re2::RE2& style_id_pattern();         // <w:style[^>]*w:styleId="([^"]+)"
const re2::RE2& paragraph_style_pattern();  // <w:pStyle[^>]*w:val="([^"]+)"
const re2::RE2& table_pattern();            // (?s)<w:tbl>.*?</w:tbl>

// What the last two patterns find over a whole body, match after match (as
// FindAndConsume steps), found by plain searches: on a large body the
// expression engine costs as much as deflating it. The paragraph styles'
// values are views into `xml`; so are the tables' texts.
std::vector<std::string_view> paragraph_style_uses(std::string_view xml);
std::vector<std::string_view> table_spans(std::string_view xml);

enum class RunSpecField { text, bold, italic, skipped };
RunSpecField run_spec_field(std::string_view name);

enum class DocSpecType {
  doc_spec,
  run_spec,
  title,
  subtitle,
  heading,
  paragraph,
  table,
  list,
  signature
};
// "struct DocSpec", "struct variant Block::Title", ...
std::string_view doc_spec_type_description(DocSpecType type);

// One edit operation of the Word edit tool.
struct OpArg {
  std::string op;  // replace, accept or reject
  std::optional<std::string> paragraph;
  std::optional<std::string> quote;
  std::optional<std::string> with;
  std::optional<std::string> change;
  std::optional<std::string> author;
  bool operator==(const OpArg&) const = default;
};
enum class OpArgField { op, paragraph, quote, with, change, author, skipped };
OpArgField op_arg_field(std::string_view name);
// All six members every time, null where the operation has none.
Json op_arg_to_json(const OpArg& op);

// Checks each operation in order with `check`; the first error sentence
// ends it, else the validated operations in input order.
template <class Validated>
Result<std::vector<Validated>, std::string> check_edit_operations(
    const std::vector<OpArg>& ops,
    const std::function<Result<Validated, std::string>(const OpArg&)>& check) {
  std::vector<Validated> out;
  out.reserve(ops.size());
  for (const OpArg& op : ops) {
    auto checked = check(op);
    if (!checked) return Err(std::move(checked).error());
    out.push_back(std::move(checked).value());
  }
  return out;
}

}  // namespace qm::tools
