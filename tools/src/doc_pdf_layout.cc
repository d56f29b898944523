// Placing blocks on pages. Every decision is one comparison with the
// bottom limit, made before the thing is drawn, so the pages follow from
// the blocks alone. Two places the plain rules would draw off the page get
// the per-line page test instead: a list item taller than a page, and a
// signature name or title wider than the text column (wrapped).
#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/doc_pdf.h"
#include "tools/text.h"

namespace qm::tools {
namespace {

constexpr PdfColour kBodyColour{0.12, 0.16, 0.20};
constexpr PdfColour kHeaderTextColour{0.04, 0.15, 0.27};
constexpr PdfColour kMutedColour{0.36, 0.40, 0.45};
constexpr PdfColour kFooterColour{0.42, 0.45, 0.49};
constexpr PdfColour kHeaderFill{0.95, 0.96, 0.97};
constexpr PdfColour kRuleColour{0.78, 0.80, 0.82};
constexpr double kBodySize = 10.5;
constexpr double kBodyLeading = 15;

constexpr TextStyle kTitleStyle{24, 29, {0.04, 0.15, 0.27}, 0, 8, 1};
constexpr TextStyle kSubtitleStyle{12, 17, {0.36, 0.40, 0.45}, 0, 12, 0};

const char* font_name(uint8_t font) {
  static const char* names[] = {"F1", "F2", "F3", "F4"};
  return names[font & 3];
}

double char_factor(uint32_t c) {
  switch (c) {
    case ' ':
    case '!':
    case ',':
    case '.':
    case ':':
    case ';':
    case 'I':
    case 'i':
    case 'l':
    case '|':
      return 0.28;
    case '@':
    case 'M':
    case 'W':
    case 'm':
    case 'w':
      return 0.82;
    default:
      return c >= 'A' && c <= 'Z' ? 0.63 : 0.52;
  }
}

// Characters of text that may not be valid UTF-8: a broken byte reads as
// U+FFFD, as everywhere else. Valid text (nearly all) is used in place;
// only a broken one is repaired into `storage`.
std::string_view usable(std::string_view text, std::string& storage) {
  if (is_valid_utf8(text)) return text;
  storage = utf8_lossy(text);
  return storage;
}

// `start` plus the factors of valid UTF-8 text, added in text order (so a
// line measured piece by piece gives the same double as measured whole).
// Every character outside ASCII has the default factor, so only lead bytes
// need looking at.
double factor_sum(std::string_view valid, double start) {
  double factors = start;
  for (const char byte : valid) {
    const auto b = static_cast<unsigned char>(byte);
    if (b < 0x80) {
      factors += char_factor(b);
    } else if ((b & 0xC0) != 0x80) {
      factors += 0.52;
    }
  }
  return factors;
}

// The pieces of text between line feeds: views into it.
std::vector<std::string_view> pieces_at_line_feeds(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t from = 0;
  while (true) {
    const size_t at = text.find('\n', from);
    pieces.push_back(
        text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
  }
  return pieces;
}

void colour_op(std::vector<PdfOperation>& ops, const char* op, const PdfColour& c) {
  ops.push_back({op, {c[0], c[1], c[2]}});
}

Result<PdfOperand, std::string> literal(std::string_view text) {
  auto encoded = check_winansi_text(text);
  if (!encoded) return Err(std::move(encoded).error());
  return PdfOperand(PdfLiteral{std::move(*encoded)});
}

struct Piece {
  std::string text;
  uint8_t font = 0;
};
using ParagraphLine = std::vector<Piece>;

std::vector<ParagraphLine> paragraph_lines(const doc::Paragraph& paragraph) {
  std::vector<ParagraphLine> lines(1);
  double width = 0;
  const auto new_line = [&] {
    lines.emplace_back();
    width = 0;
  };
  // A piece is its word, after one space when the line has text already.
  const auto add = [&](std::string_view word, bool spaced, uint8_t font) {
    width += kBodySize * factor_sum(word, spaced ? char_factor(' ') : 0);
    std::string text;
    text.reserve(word.size() + 1);
    if (spaced) text += ' ';
    text += word;
    lines.back().push_back({std::move(text), font});
  };
  std::string storage;
  for (const RunSpec& run : paragraph.runs) {
    const auto font = static_cast<uint8_t>((run.bold ? 1 : 0) + (run.italic ? 2 : 0));
    const auto pieces = pieces_at_line_feeds(usable(run.text, storage));
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) new_line();
      for (const std::string_view word : unicode_word_views(pieces[k])) {
        if (width > 0 && width + kBodySize * factor_sum(word, char_factor(' ')) > kPdfTextWidth)
          new_line();
        if (kBodySize * factor_sum(word, 0) > kPdfTextWidth) {
          for (const std::string& cut : break_long_word(word, kBodySize, kPdfTextWidth)) {
            if (width > 0) new_line();
            add(cut, false, font);
          }
        } else {
          add(word, width > 0, font);
        }
      }
    }
  }
  return lines;
}

Result<void, std::string> draw_paragraph(PdfLayout& layout, const doc::Paragraph& paragraph) {
  const auto lines = paragraph_lines(paragraph);
  const double n = static_cast<double>(lines.size());
  if (lines.size() <= 8 && layout.y - (n * kBodyLeading + 7) < kPdfBottom) layout.new_page();
  for (const ParagraphLine& line : lines) {
    if (layout.y - kBodyLeading < kPdfBottom) layout.new_page();
    auto& ops = layout.pages.back();
    colour_op(ops, "rg", kBodyColour);
    ops.push_back({"BT", {}});
    ops.push_back({"Tm", {int64_t{1}, int64_t{0}, int64_t{0}, int64_t{1}, kPdfLeft, layout.y}});
    for (const Piece& piece : line) {
      auto text = literal(piece.text);
      if (!text) return Err(std::move(text).error());
      ops.push_back({"Tf", {PdfName{font_name(piece.font)}, kBodySize}});
      ops.push_back({"Tj", {std::move(*text)}});
    }
    ops.push_back({"ET", {}});
    layout.y -= kBodyLeading;
  }
  layout.y -= 7;
  return {};
}

Result<void, std::string> draw_list(PdfLayout& layout, const doc::List& list) {
  const bool numbered = list.style == "number" || list.style == "numbered";
  constexpr double kItemWidth = 465;
  for (size_t i = 0; i < list.items.size(); ++i) {
    const auto lines = wrap_text_lines(list.items[i], kBodySize, kItemWidth);
    const double height = static_cast<double>(lines.size()) * kBodyLeading + 3;
    // An item taller than a page cannot stay together: it flows line by line.
    const bool fits_a_page = height <= kPdfUsableHeight;
    if (fits_a_page && layout.y - height < kPdfBottom) layout.new_page();
    for (size_t j = 0; j < lines.size(); ++j) {
      if (!fits_a_page && layout.y - kBodyLeading < kPdfBottom) layout.new_page();
      if (j == 0) {
        const std::string marker = numbered ? std::to_string(i + 1) + "." : "-";
        if (auto drawn =
                draw_text_line(layout, kPdfLeft, layout.y, 0, kBodySize, kBodyColour, marker);
            !drawn)
          return drawn;
      }
      if (auto drawn = draw_text_line(layout, 76, layout.y, 0, kBodySize, kBodyColour, lines[j]);
          !drawn)
        return drawn;
      layout.y -= kBodyLeading;
    }
    layout.y -= 3;
  }
  layout.y -= 3;
  return {};
}

Result<void, std::string> draw_table(PdfLayout& layout, const doc::Table& table) {
  if (layout.y - 44 < kPdfBottom) layout.new_page();
  if (auto drawn = draw_pdf_table(layout, table.header, true); !drawn) return drawn;
  const double header_height = table_row_height(table.header, 8.7);
  for (const auto& row : table.rows) {
    const double height = table_row_height(row, 8.5);
    if (header_height + height > kPdfUsableHeight)
      return Err(std::string("table row is too tall to fit below its repeated header"));
    if (layout.y - height < kPdfBottom) {
      layout.new_page();
      if (auto drawn = draw_pdf_table(layout, table.header, true); !drawn) return drawn;
    }
    if (auto drawn = draw_pdf_table(layout, row, false); !drawn) return drawn;
  }
  layout.y -= 12;
  return {};
}

// Name and title wrap at the text width (a long one would run off the
// page); each line after the first gets the page test.
Result<void, std::string> draw_signature(PdfLayout& layout, const doc::Signature& signature) {
  const auto names = wrap_text_lines(signature.name, kBodySize, kPdfTextWidth);
  const auto titles = wrap_text_lines(signature.title, 10, kPdfTextWidth);
  const double extra = static_cast<double>(names.size() + titles.size() - 2) * kBodyLeading;
  if (layout.y - (70 + extra) < kPdfBottom) layout.new_page();
  layout.y -= 22;
  const auto line = [&](const std::string& text, uint8_t font, double size, const PdfColour& colour,
                        bool first) -> Result<void, std::string> {
    if (!first && layout.y - kBodyLeading < kPdfBottom) layout.new_page();
    return draw_text_line(layout, kPdfLeft, layout.y, font, size, colour, text);
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (auto drawn = line(names[i], 1, kBodySize, kBodyColour, i == 0); !drawn) return drawn;
    layout.y -= kBodyLeading;
  }
  for (size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) layout.y -= kBodyLeading;
    if (auto drawn = line(titles[i], 0, 10, kMutedColour, false); !drawn) return drawn;
  }
  layout.y -= 12;
  return {};
}

Result<void, std::string> add_footers(PdfLayout& layout) {
  const size_t pages = layout.pages.size();
  if (pages < 2) return {};
  for (size_t n = 0; n < pages; ++n) {
    const std::string text = "Page " + std::to_string(n + 1) + " of " + std::to_string(pages);
    auto encoded = literal(text);
    if (!encoded) return Err(std::move(encoded).error());
    auto& ops = layout.pages[n];
    colour_op(ops, "rg", kFooterColour);
    ops.push_back({"BT", {}});
    ops.push_back({"Tf", {PdfName{"F1"}, 8.5}});
    ops.push_back({"Tm",
                   {int64_t{1}, int64_t{0}, int64_t{0}, int64_t{1},
                    kPdfLeft + kPdfTextWidth - estimate_text_width(text, 8.5), int64_t{34}}});
    ops.push_back({"Tj", {std::move(*encoded)}});
    ops.push_back({"ET", {}});
  }
  return {};
}

void append_number(std::string& out, double value) {
  // Fixed notation, the shortest digits that read back as the same double
  // (PDF has no exponent form).
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec == std::errc{}) {
    out.append(buf, end);
  } else {
    out += "0";
  }
}

void append_literal(std::string& out, std::string_view bytes) {
  out += '(';
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // A raw line end inside a string would be read back as a line feed.
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += ')';
}

}  // namespace

void PdfLayout::new_page() {
  pages.emplace_back();
  y = kPdfTop;
}

TextStyle heading_text_style(uint64_t level) {
  const double size = level == 1 ? 16 : level == 2 ? 14 : level == 3 ? 12 : 11;
  return TextStyle{size, size + 5, {0.18, 0.45, 0.71}, 10, 6, 1};
}

double estimate_text_width(std::string_view text, double size) {
  std::string storage;
  return size * factor_sum(usable(text, storage), 0);
}

std::vector<std::string> break_long_word(std::string_view word, double size, double max_width) {
  std::string storage;
  const std::string_view chars = usable(word, storage);
  std::vector<std::string> pieces;
  std::string current;
  double width = 0;
  for (size_t pos = 0; pos < chars.size();) {
    const size_t at = pos;
    const double w = size * char_factor(utf8_next(chars, pos));
    if (!current.empty() && width + w > max_width) {
      pieces.push_back(std::move(current));
      current.clear();
      width = 0;
    }
    current.append(chars.substr(at, pos - at));
    width += w;
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

std::vector<std::string> wrap_text_lines(std::string_view text, double size, double max_width) {
  std::vector<std::string> lines;
  std::string storage;
  for (const std::string_view piece : pieces_at_line_feeds(usable(text, storage))) {
    // The line's factors so far: the candidate's are these, a space's and
    // the word's, added in the order a fresh measure of it would add them.
    std::string current;
    double current_factors = 0;
    for (const std::string_view word : unicode_word_views(piece)) {
      const double candidate =
          current.empty() ? factor_sum(word, 0) : factor_sum(word, current_factors + 0.28);
      if (size * candidate <= max_width) {
        if (!current.empty()) current += ' ';
        current += word;
        current_factors = candidate;
        continue;
      }
      if (!current.empty()) lines.push_back(std::move(current));
      auto cut = break_long_word(word, size, max_width);
      for (size_t i = 0; i + 1 < cut.size(); ++i) lines.push_back(std::move(cut[i]));
      current = cut.empty() ? std::string() : std::move(cut.back());
      current_factors = factor_sum(current, 0);
    }
    lines.push_back(std::move(current));
  }
  return lines;
}

Result<std::string, std::string> check_winansi_text(std::string_view text) {
  // windows-1252 bytes 0x80 to 0x9F; the five the standard leaves unassigned
  // map to the code point of the same number.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string storage;
  const std::string_view chars = usable(text, storage);
  std::string out;
  out.reserve(chars.size());
  // ASCII is its own encoding: the span up to the first other byte is
  // taken whole.
  size_t ascii = 0;
  while (ascii < chars.size() && static_cast<unsigned char>(chars[ascii]) < 0x80) ++ascii;
  out.append(chars.substr(0, ascii));
  for (size_t pos = ascii; pos < chars.size();) {
    const uint32_t c = utf8_next(chars, pos);
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out += static_cast<char>(c);
      continue;
    }
    size_t i = 0;
    while (i < 32 && kHigh[i] != c) ++i;
    if (i == 32)
      return Err(
          std::string("PDF text contains characters unsupported by the local business font"));
    out += static_cast<char>(0x80 + i);
  }
  return out;
}

Result<void, std::string> draw_text_line(PdfLayout& layout, double x, double y, uint8_t font,
                                         double size, const PdfColour& colour,
                                         std::string_view text) {
  auto encoded = literal(text);
  if (!encoded) return Err(std::move(encoded).error());
  auto& ops = layout.pages.back();
  colour_op(ops, "rg", colour);
  ops.push_back({"BT", {}});
  ops.push_back({"Tf", {PdfName{font_name(font)}, size}});
  ops.push_back({"Tm", {int64_t{1}, int64_t{0}, int64_t{0}, int64_t{1}, x, y}});
  ops.push_back({"Tj", {std::move(*encoded)}});
  ops.push_back({"ET", {}});
  return {};
}

Result<void, std::string> draw_text_block(PdfLayout& layout, std::string_view text,
                                          const TextStyle& style) {
  const auto lines = wrap_text_lines(text, style.size, kPdfTextWidth);
  const double height =
      static_cast<double>(lines.size()) * style.leading + style.before + style.after;
  if (layout.y - height < kPdfBottom) layout.new_page();
  layout.y -= style.before;
  for (const std::string& line : lines) {
    if (layout.y - style.leading < kPdfBottom) layout.new_page();
    if (auto drawn =
            draw_text_line(layout, kPdfLeft, layout.y, style.font, style.size, style.colour, line);
        !drawn)
      return drawn;
    layout.y -= style.leading;
  }
  layout.y -= style.after;
  return {};
}

double table_row_height(const std::vector<std::string>& cells, double size) {
  const double column = kPdfTextWidth / static_cast<double>(cells.empty() ? 1 : cells.size());
  size_t most = 1;
  for (const std::string& cell : cells)
    most = std::max(most, wrap_text_lines(cell, size, column - 12).size());
  return 11 * static_cast<double>(most) + 10;
}

Result<void, std::string> draw_pdf_table(PdfLayout& layout, const std::vector<std::string>& cells,
                                         bool header) {
  const double size = header ? 8.7 : 8.5;
  const double column = kPdfTextWidth / static_cast<double>(cells.empty() ? 1 : cells.size());
  const double height = table_row_height(cells, size);
  if (height > kPdfUsableHeight)
    return Err(std::string("table row is too tall to fit on a PDF page"));
  if (layout.y - height < kPdfBottom) layout.new_page();
  const double top = layout.y;
  const double bottom = layout.y - height;
  for (size_t i = 0; i < cells.size(); ++i) {
    const double x = kPdfLeft + static_cast<double>(i) * column;
    auto& ops = layout.pages.back();
    if (header) {
      colour_op(ops, "rg", kHeaderFill);
      ops.push_back({"re", {x, bottom, column, height}});
      ops.push_back({"f", {}});
    }
    colour_op(ops, "RG", kRuleColour);
    ops.push_back({"w", {0.5}});
    ops.push_back({"re", {x, bottom, column, height}});
    ops.push_back({"S", {}});
    const auto lines = wrap_text_lines(cells[i], size, column - 12);
    for (size_t j = 0; j < lines.size(); ++j) {
      const double y = top - 8 - 11 * static_cast<double>(j);
      auto drawn = draw_text_line(layout, x + 6, y, header ? 1 : 0, size,
                                  header ? kHeaderTextColour : kBodyColour, lines[j]);
      if (!drawn) return drawn;
    }
  }
  layout.y = bottom;
  return {};
}

Result<PdfLayout, std::string> place_pdf_blocks(const std::vector<Block>& blocks) {
  PdfLayout layout;
  for (const Block& block : blocks) {
    Result<void, std::string> placed;
    if (const auto* b = std::get_if<doc::Title>(&block)) {
      placed = draw_text_block(layout, b->text, kTitleStyle);
    } else if (const auto* b = std::get_if<doc::Subtitle>(&block)) {
      placed = draw_text_block(layout, b->text, kSubtitleStyle);
    } else if (const auto* b = std::get_if<doc::Heading>(&block)) {
      placed = draw_text_block(layout, b->text, heading_text_style(b->level));
    } else if (const auto* b = std::get_if<doc::Paragraph>(&block)) {
      placed = draw_paragraph(layout, *b);
    } else if (const auto* b = std::get_if<doc::Table>(&block)) {
      placed = draw_table(layout, *b);
    } else if (const auto* b = std::get_if<doc::List>(&block)) {
      placed = draw_list(layout, *b);
    } else if (std::holds_alternative<doc::PageBreak>(block)) {
      if (layout.y < kPdfTop) layout.new_page();
    } else if (const auto* b = std::get_if<doc::Signature>(&block)) {
      placed = draw_signature(layout, *b);
    }
    if (!placed) return Err(std::move(placed).error());
  }
  if (auto footers = add_footers(layout); !footers) return Err(std::move(footers).error());
  return layout;
}

std::string pdf_content_text(const std::vector<PdfOperation>& page) {
  std::string out;
  out.reserve(page.size() * 24);
  for (const PdfOperation& op : page) {
    for (const PdfOperand& operand : op.operands) {
      if (const auto* i = std::get_if<int64_t>(&operand)) {
        char buf[24];
        const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *i);
        out.append(buf, ec == std::errc{} ? end : buf);
      } else if (const auto* d = std::get_if<double>(&operand)) {
        append_number(out, *d);
      } else if (const auto* n = std::get_if<PdfName>(&operand)) {
        out += '/';
        out += n->name;
      } else {
        append_literal(out, std::get<PdfLiteral>(operand).bytes);
      }
      out += ' ';
    }
    out += op.op;
    out += '\n';
  }
  return out;
}

}  // namespace qm::tools
