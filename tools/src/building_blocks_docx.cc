// Word table layout, cells, patterns and member names.
#include <algorithm>
#include <cmath>

#include "file-guard/xml.h"
#include "tools/building_blocks_docx.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

// Pairs texts and widths by index and stops at the shorter list, so a surplus text or width is
// dropped and no index runs past an end. Each text goes through docx_run_text, so the cells built
// here hold no line ends.
std::vector<DocxCell> cells(const std::vector<std::string>& texts,
                            const std::vector<uint64_t>& widths, bool header) {
  std::vector<DocxCell> out;
  const size_t n = std::min(texts.size(), widths.size());
  for (size_t i = 0; i < n; ++i)
    out.push_back(DocxCell{widths[i], header, docx_run_text(texts[i])});
  return out;
}

// Counts characters, not bytes. Invalid UTF-8 goes through utf8_lossy first, so utf8_count is
// given valid text on both paths.
size_t chars_of(const std::string& text) {
  return is_valid_utf8(text) ? utf8_count(text) : utf8_count(utf8_lossy(text));
}

}  // namespace

// Gives one weight per header, from the longest text in that column. The length is clamped to
// 4..100 and its square root taken, so long columns gain width slowly: 4 characters weigh 2, 25
// weigh 5 and 100 or more weigh 10, at most five times the smallest weight.
std::vector<double> docx_column_weights(const std::vector<std::string>& headers,
                                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<double> weights;
  weights.reserve(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    size_t longest = chars_of(headers[i]);
    for (const auto& row : rows) {
      // A row may be shorter than the headers, and then it has no say in this column. Cells beyond
      // the last header are not looked at.
      if (i < row.size()) longest = std::max(longest, chars_of(row[i]));
    }
    weights.push_back(std::sqrt(static_cast<double>(std::clamp<size_t>(longest, 4, 100))));
  }
  return weights;
}

// Each width is the minimum plus a rounded share of the free space; total must be the sum of the
// weights. Every share is rounded by itself, so the sum can miss the target: free 100 over three
// equal weights gives 33 each, 99 in all. docx_table_widths makes up the difference.
std::vector<uint64_t> docx_column_widths(const std::vector<double>& weights, uint64_t minimum,
                                         uint64_t free, double total) {
  std::vector<uint64_t> widths;
  widths.reserve(weights.size());
  for (double weight : weights) {
    const double share = std::round(static_cast<double>(free) * weight / total);
    // The test is also false for NaN, so the cast to unsigned gets only positive shares.
    widths.push_back(minimum + (share > 0 ? static_cast<uint64_t>(share) : 0));
  }
  return widths;
}

// The returned widths add up to exactly kDocxTableWidth, or the list is empty when there are no
// headers. That early return also keeps the division by n and widths.back() below valid.
std::vector<uint64_t> docx_table_widths(const std::vector<std::string>& headers,
                                        const std::vector<std::vector<std::string>>& rows) {
  const uint64_t n = headers.size();
  if (n == 0) return {};
  const uint64_t minimum = n == 1 ? 9'360 : n == 2 ? 1'800 : n == 3 ? 1'500 : 1'200;
  std::vector<uint64_t> widths;
  // Weights are used only when at least one unit is left after the minimums. Otherwise the table
  // is split evenly, and the integer division leaves a remainder smaller than n for the last
  // column.
  if (n * minimum <= kDocxTableWidth - 1) {
    const auto weights = docx_column_weights(headers, rows);
    double total = 0;
    for (double w : weights) total += w;
    widths = docx_column_widths(weights, minimum, kDocxTableWidth - n * minimum, total);
  } else {
    widths.assign(n, kDocxTableWidth / n);
  }
  uint64_t sum = 0;
  for (uint64_t w : widths) sum += w;
  // Wrapping arithmetic: the difference may be negative.
  widths.back() += kDocxTableWidth - sum;
  return widths;
}

std::string docx_run_text(std::string_view text) {
  // A line end becomes one space, so the words on either side stay apart.
  // A lone carriage return counts too: XML readers turn it into a line feed.
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Of a CR LF pair the carriage return is dropped and the line feed gives the space, so
    // "a\r\nb" becomes "a b" with one space, not two.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i] == '\n' || text[i] == '\r' ? ' ' : text[i];
  }
  return out;
}

std::vector<DocxCell> docx_header_cells(const std::vector<std::string>& texts,
                                        const std::vector<uint64_t>& widths) {
  return cells(texts, widths, true);
}

std::vector<DocxCell> docx_body_cells(const std::vector<std::string>& texts,
                                      const std::vector<uint64_t>& widths) {
  return cells(texts, widths, false);
}

// Follows the line end rule of docx_run_text but writes escaped XML straight to out, without a
// copy in between. It matters for a DocxCell filled by hand, whose text may still hold line ends.
void append_docx_text(std::string& out, std::string_view text) {
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    fileguard::append_escaped_xml(out, text.substr(from, i - from));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    out += ' ';
    // The next piece starts after the line end; for CR LF, i has already moved on to the line
    // feed.
    from = i + 1;
  }
  fileguard::append_escaped_xml(out, text.substr(from));
}

// Header and body cells differ only in the shading and the paragraph style name. The preserve
// attribute keeps spaces at the ends of the text, which a reader may otherwise drop.
void append_docx_cell_xml(std::string& out, const DocxCell& cell) {
  out += "<w:tc><w:tcPr><w:tcW w:w=\"";
  out += std::to_string(cell.width);
  out += "\" w:type=\"dxa\"/>";
  if (cell.header) out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F4F7\"/>";
  out += "</w:tcPr><w:p><w:pPr><w:pStyle w:val=\"";
  out += cell.header ? "TableHeader" : "TableBody";
  out += "\"/><w:keepLines/></w:pPr><w:r><w:t xml:space=\"preserve\">";
  append_docx_text(out, cell.text);
  out += "</w:t></w:r></w:p></w:tc>";
}

std::string docx_cell_xml(const DocxCell& cell) {
  std::string xml;
  append_docx_cell_xml(xml, cell);
  return xml;
}

// The pattern is compiled on the first call and lives until the program ends, so callers may keep
// the reference. Its one group captures the style id.
const re2::RE2& style_id_pattern() {
  static const re2::RE2 pattern("<w:style[^>]*w:styleId=\"([^\"]+)\"");
  return pattern;
}

const re2::RE2& paragraph_style_pattern() {
  static const re2::RE2 pattern("<w:pStyle[^>]*w:val=\"([^\"]+)\"");
  return pattern;
}

const re2::RE2& table_pattern() {
  // (?s) lets the dot cross line ends, and the lazy .*? stops at the first closing tag. With a
  // table inside a table, the match therefore ends where the inner one closes.
  static const re2::RE2 pattern("(?s)<w:tbl>.*?</w:tbl>");
  return pattern;
}

// Finds by hand the values that paragraph_style_pattern captures, in document order and with
// repeats. The views point into xml, so its buffer must outlive them.
std::vector<std::string_view> paragraph_style_uses(std::string_view xml) {
  constexpr std::string_view kOpen = "<w:pStyle";
  constexpr std::string_view kValue = "w:val=\"";
  std::vector<std::string_view> uses;
  size_t at = 0;
  while (true) {
    const size_t start = xml.find(kOpen, at);
    if (start == std::string_view::npos) return uses;
    // "[^>]*" is greedy: the match takes the last w:val=" before the first
    // ">" that a value of at least one character and its quote follow.
    const size_t from = start + kOpen.size();
    const size_t gt = std::min(xml.find('>', from), xml.size());
    size_t end = std::string_view::npos;
    // Walks leftwards over the places where w:val=" ends at or before limit. The loop condition
    // keeps the subtraction in rfind from wrapping below zero.
    for (size_t limit = gt; limit >= from + kValue.size();) {
      const size_t candidate = xml.rfind(kValue, limit - kValue.size());
      if (candidate == std::string_view::npos || candidate < from) break;
      const size_t value = candidate + kValue.size();
      const size_t quote = xml.find('"', value);
      // An empty value does not count, since the pattern asks for at least one character; the
      // search then tries an earlier w:val=" in the same tag.
      if (quote != std::string_view::npos && quote > value) {
        uses.push_back(xml.substr(value, quote - value));
        end = quote + 1;
        break;
      }
      // One less than the end of the rejected candidate, so the next rfind must start further left
      // and the loop ends.
      limit = candidate + kValue.size() - 1;
    }
    at = end == std::string_view::npos ? start + 1 : end;
  }
}

// Matches table_pattern by plain search. Each view covers both tags and points into xml; an
// opening tag with no closing tag after it ends the search without an entry.
std::vector<std::string_view> table_spans(std::string_view xml) {
  constexpr std::string_view kOpen = "<w:tbl>";
  constexpr std::string_view kClose = "</w:tbl>";
  std::vector<std::string_view> tables;
  size_t at = 0;
  while (true) {
    const size_t open = xml.find(kOpen, at);
    if (open == std::string_view::npos) return tables;
    const size_t close = xml.find(kClose, open + kOpen.size());
    if (close == std::string_view::npos) return tables;
    at = close + kClose.size();
    tables.push_back(xml.substr(open, at - open));
  }
}

RunSpecField run_spec_field(std::string_view name) {
  if (name == "text") return RunSpecField::text;
  if (name == "bold") return RunSpecField::bold;
  if (name == "italic") return RunSpecField::italic;
  return RunSpecField::skipped;
}

std::string_view doc_spec_type_description(DocSpecType type) {
  switch (type) {
    case DocSpecType::doc_spec:
      return "struct DocSpec";
    case DocSpecType::run_spec:
      return "struct RunSpec";
    case DocSpecType::title:
      return "struct variant Block::Title";
    case DocSpecType::subtitle:
      return "struct variant Block::Subtitle";
    case DocSpecType::heading:
      return "struct variant Block::Heading";
    case DocSpecType::paragraph:
      return "struct variant Block::Paragraph";
    case DocSpecType::table:
      return "struct variant Block::Table";
    case DocSpecType::list:
      return "struct variant Block::List";
    case DocSpecType::signature:
      return "struct variant Block::Signature";
  }
  return "struct DocSpec";
}

OpArgField op_arg_field(std::string_view name) {
  if (name == "op") return OpArgField::op;
  if (name == "paragraph") return OpArgField::paragraph;
  if (name == "quote") return OpArgField::quote;
  if (name == "with") return OpArgField::with;
  if (name == "change") return OpArgField::change;
  if (name == "author") return OpArgField::author;
  return OpArgField::skipped;
}

// An absent optional is written as null, so all six keys are present whatever op holds.
Json op_arg_to_json(const OpArg& op) {
  const auto optional = [](const std::optional<std::string>& v) {
    return v ? Json(*v) : Json(nullptr);
  };
  return Json{{"op", op.op},
              {"paragraph", optional(op.paragraph)},
              {"quote", optional(op.quote)},
              {"with", optional(op.with)},
              {"change", optional(op.change)},
              {"author", optional(op.author)}};
}

}  // namespace qm::tools
