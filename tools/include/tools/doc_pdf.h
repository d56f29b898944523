// The PDF writer: blocks of a document specification laid out on A4 pages
// in the house style (the four standard Helvetica fonts in WinAnsi, text
// widths estimated from four character classes, one page rule: whatever
// comes next must stay above y = 82), page footers when there are two or
// more pages, and the objects written through qpdf as a PDF 1.5 file with a
// compressed cross-reference stream. Deterministic: the same blocks give
// the same bytes. Pure functions over memory; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/doc_spec.h"

namespace qm::tools {

inline constexpr double kPdfLeft = 54;
inline constexpr double kPdfTextWidth = 487;
inline constexpr double kPdfTop = 788;
inline constexpr double kPdfBottom = 82;
inline constexpr double kPdfUsableHeight = 706;
inline constexpr uint64_t kPdfOutputLimit = 20'971'520;

using PdfColour = std::array<double, 3>;

// Title, subtitle and heading looks.
struct TextStyle {
  double size = 0;
  double leading = 0;
  PdfColour colour{};
  double before = 0;
  double after = 0;
  uint8_t font = 0;  // 0 to 3: F1 to F4
};
TextStyle heading_text_style(uint64_t level);

// The pages drawn so far (never none), each as its content stream text
// (one operation a line, operands before their operator), and the baseline
// of the next line. Operations are written as they are drawn: a list of
// operation records would cost an allocation or two per drawn word.
struct PdfLayout {
  std::vector<std::string> pages{1};
  double y = kPdfTop;
  void new_page();
};

// size × the sum of one factor per character (0.28, 0.82, 0.63 or 0.52).
double estimate_text_width(std::string_view text, double size);
// Lines of at most `max_width` (a word wider than that is cut); never empty.
std::vector<std::string> wrap_text_lines(std::string_view text, double size, double max_width);
std::vector<std::string> break_long_word(std::string_view word, double size, double max_width);
// The text in windows-1252 as the WHATWG Encoding Standard defines it, or
// "PDF text contains characters unsupported by the local business font".
Result<std::string, std::string> check_winansi_text(std::string_view text);

Result<void, std::string> draw_text_line(PdfLayout& layout, double x, double y, uint8_t font,
                                         double size, const PdfColour& colour,
                                         std::string_view text);
Result<void, std::string> draw_text_block(PdfLayout& layout, std::string_view text,
                                          const TextStyle& style);
// 11 × the most lines of any cell (wrapped at the column width less 12) + 10.
double table_row_height(const std::vector<std::string>& cells, double size);
Result<void, std::string> draw_pdf_table(PdfLayout& layout, const std::vector<std::string>& cells,
                                         bool header);

// A number of a content stream: fixed notation (PDF has no exponent form)
// with the shortest digits that read back as the same double.
void append_pdf_number(std::string& out, double value);

// Every block placed and the footers added: the pages' content streams.
Result<PdfLayout, std::string> place_pdf_blocks(const std::vector<Block>& blocks);

// The finished file, or the first failure of layout, encoding or writing.
Result<std::string, std::string> layout_pdf(const std::vector<Block>& blocks);

}  // namespace qm::tools
