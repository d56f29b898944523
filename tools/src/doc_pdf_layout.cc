// Placing blocks on pages. Every decision is one comparison with the
// bottom limit, made before the thing is drawn, so the pages follow from
// the blocks alone. Two places the plain rules would draw off the page get
// the per-line page test instead: a list item taller than a page, and a
// signature name or title wider than the text column (wrapped).
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>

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

// The content stream is written as it is drawn: operands, each followed by
// a space, then the operator and a line feed.
void put_number(std::string& out, double value) {
  append_pdf_number(out, value);
  out += ' ';
}

void put_op(std::string& out, std::string_view op) {
  out += op;
  out += '\n';
}

void put_colour(std::string& out, std::string_view op, const PdfColour& c) {
  for (const double part : c) put_number(out, part);
  put_op(out, op);
}

void put_font(std::string& out, uint8_t font, double size) {
  out += '/';
  out += font_name(font);
  out += ' ';
  put_number(out, size);
  put_op(out, "Tf");
}

void put_origin(std::string& out, double x, double y) {
  out += "1 0 0 1 ";
  put_number(out, x);
  put_number(out, y);
  put_op(out, "Tm");
}

constexpr std::string_view kUnsupported =
    "PDF text contains characters unsupported by the local business font";

// Hands `put` the windows-1252 byte of every character of valid UTF-8
// text, as the WHATWG Encoding Standard defines that encoding; false at the
// first character it has no byte for.
template <class Put>
bool encode_winansi(std::string_view chars, Put&& put) {
  // Bytes 0x80 to 0x9F; the five the standard leaves unassigned map to the
  // code point of the same number.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  for (size_t pos = 0; pos < chars.size();) {
    const auto byte = static_cast<unsigned char>(chars[pos]);
    if (byte < 0x80) {
      put(byte);
      ++pos;
      continue;
    }
    const uint32_t c = utf8_next(chars, pos);
    if (c >= 0xA0 && c <= 0xFF) {
      put(static_cast<unsigned char>(c));
      continue;
    }
    size_t i = 0;
    while (i < 32 && kHigh[i] != c) ++i;
    if (i == 32) return false;
    put(static_cast<unsigned char>(0x80 + i));
  }
  return true;
}

// Shows valid UTF-8 text (after one space when `spaced`) as a literal
// string in windows-1252: "(...) Tj". Nothing is written when a character
// has no windows-1252 byte.
Result<void, std::string> put_shown_text(std::string& out, bool spaced, std::string_view valid) {
  const size_t mark = out.size();
  out += spaced ? "( " : "(";
  const bool encoded = encode_winansi(valid, [&](unsigned char c) {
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
  });
  if (!encoded) {
    out.resize(mark);
    return Err(std::string(kUnsupported));
  }
  out += ") ";
  put_op(out, "Tj");
  return {};
}

// A paragraph's lines: its words as views into the runs' texts (or into
// `kept`, which holds the few texts made here: repaired runs and the
// pieces of cut words), each line the pieces up to its end.
struct Piece {
  std::string_view word;
  bool spaced = false;  // shown after one space
  uint8_t font = 0;
};
struct ParagraphLines {
  std::vector<Piece> pieces;
  std::vector<size_t> ends;
  std::deque<std::string> kept;
};

ParagraphLines paragraph_lines(const doc::Paragraph& paragraph) {
  ParagraphLines lines;
  double width = 0;
  const auto new_line = [&] {
    lines.ends.push_back(lines.pieces.size());
    width = 0;
  };
  // A piece is its word, after one space when the line has text already;
  // `measured` is its width so measured.
  const auto add = [&](std::string_view word, bool spaced, double measured, uint8_t font) {
    width += measured;
    lines.pieces.push_back({word, spaced, font});
  };
  for (const RunSpec& run : paragraph.runs) {
    const auto font = static_cast<uint8_t>((run.bold ? 1 : 0) + (run.italic ? 2 : 0));
    std::string_view text = run.text;
    if (!is_valid_utf8(text)) text = lines.kept.emplace_back(utf8_lossy(text));
    const auto pieces = pieces_at_line_feeds(text);
    for (size_t k = 0; k < pieces.size(); ++k) {
      if (k > 0) new_line();
      for (const std::string_view word : unicode_word_views(pieces[k])) {
        if (width > 0) {
          const double spaced = kBodySize * factor_sum(word, char_factor(' '));
          if (width + spaced > kPdfTextWidth) {
            new_line();
          } else {
            add(word, true, spaced, font);
            continue;
          }
        }
        const double alone = kBodySize * factor_sum(word, 0);
        if (alone > kPdfTextWidth) {
          for (std::string& cut : break_long_word(word, kBodySize, kPdfTextWidth)) {
            if (width > 0) new_line();
            const std::string_view piece = lines.kept.emplace_back(std::move(cut));
            add(piece, false, kBodySize * factor_sum(piece, 0), font);
          }
        } else {
          add(word, false, alone, font);
        }
      }
    }
  }
  new_line();
  return lines;
}

Result<void, std::string> draw_paragraph(PdfLayout& layout, const doc::Paragraph& paragraph) {
  const ParagraphLines lines = paragraph_lines(paragraph);
  const double n = static_cast<double>(lines.ends.size());
  if (lines.ends.size() <= 8 && layout.y - (n * kBodyLeading + 7) < kPdfBottom) layout.new_page();
  size_t from = 0;
  for (const size_t end : lines.ends) {
    if (layout.y - kBodyLeading < kPdfBottom) layout.new_page();
    std::string& out = layout.pages.back();
    put_colour(out, "rg", kBodyColour);
    put_op(out, "BT");
    put_origin(out, kPdfLeft, layout.y);
    for (; from < end; ++from) {
      const Piece& piece = lines.pieces[from];
      put_font(out, piece.font, kBodySize);
      if (auto shown = put_shown_text(out, piece.spaced, piece.word); !shown) return shown;
    }
    put_op(out, "ET");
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
    std::string& out = layout.pages[n];
    put_colour(out, "rg", kFooterColour);
    put_op(out, "BT");
    put_font(out, 0, 8.5);
    put_origin(out, kPdfLeft + kPdfTextWidth - estimate_text_width(text, 8.5), 34);
    if (auto shown = put_shown_text(out, false, text); !shown) return shown;
    put_op(out, "ET");
  }
  return {};
}

}  // namespace

void PdfLayout::new_page() {
  pages.emplace_back();
  y = kPdfTop;
}

void append_pdf_number(std::string& out, double value) {
  // Nearly every number drawn is a whole number or has a few decimals (the
  // colours, sizes and positions): when one to four decimals read back as
  // exactly this double, those digits are the shortest form, written here
  // without the general conversion, which costs several times as much.
  // The integer m below is exact, and m / 10^d is rounded once, as reading
  // the digits back would round them.
  static constexpr double kScale[] = {1, 10, 100, 1000, 10000};
  const double magnitude = std::fabs(value);
  if (magnitude < 1e9 && !(value == 0 && std::signbit(value))) {
    for (int d = 0; d <= 4; ++d) {
      const double m = std::nearbyint(magnitude * kScale[d]);
      if (m / kScale[d] != magnitude) continue;
      const auto digits = static_cast<uint64_t>(m);
      const auto unit = static_cast<uint64_t>(kScale[d]);
      char buf[32];
      char* end = buf;
      if (value < 0) *end++ = '-';
      end = std::to_chars(end, buf + sizeof buf, digits / unit).ptr;
      if (d > 0) {
        *end++ = '.';
        uint64_t fraction = digits % unit;
        for (int i = d - 1; i >= 0; --i) {
          end[i] = static_cast<char>('0' + fraction % 10);
          fraction /= 10;
        }
        end += d;
      }
      out.append(buf, end);
      return;
    }
  }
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
  std::string storage;
  const std::string_view chars = usable(text, storage);
  std::string out;
  out.reserve(chars.size());
  if (!encode_winansi(chars, [&](unsigned char c) { out += static_cast<char>(c); }))
    return Err(std::string(kUnsupported));
  return out;
}

Result<void, std::string> draw_text_line(PdfLayout& layout, double x, double y, uint8_t font,
                                         double size, const PdfColour& colour,
                                         std::string_view text) {
  std::string storage;
  const std::string_view chars = usable(text, storage);
  std::string& out = layout.pages.back();
  const size_t mark = out.size();
  put_colour(out, "rg", colour);
  put_op(out, "BT");
  put_font(out, font, size);
  put_origin(out, x, y);
  if (auto shown = put_shown_text(out, false, chars); !shown) {
    out.resize(mark);
    return shown;
  }
  put_op(out, "ET");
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
    std::string& out = layout.pages.back();
    const auto rectangle = [&] {
      for (const double v : {x, bottom, column, height}) put_number(out, v);
      put_op(out, "re");
    };
    if (header) {
      put_colour(out, "rg", kHeaderFill);
      rectangle();
      put_op(out, "f");
    }
    put_colour(out, "RG", kRuleColour);
    put_number(out, 0.5);
    put_op(out, "w");
    rectangle();
    put_op(out, "S");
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

}  // namespace qm::tools
