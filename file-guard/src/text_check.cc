/*
 * Accepts or refuses a plain text or CSV file and fills in the report's text and row count.
 * check_text_file first settles that the bytes are clean UTF-8 without stray control characters;
 * for CSV, read_csv then splits them into cells and passes each finished cell to check_text_cells.
 * The first refusal ends the run, and the report is written only after the checks have passed.
 * Cells are split by byte but judged by code point, which relies on the UTF-8 check having come
 * first.
 */
#include "file-guard/text_check.h"

#include <string>

#include "file-guard/text.h"
#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

bool is_formula_starter(char32_t c) {
  // The last two are the fullwidth forms of = and @; the sets below include fullwidth forms too.
  return c == '=' || c == '@' || c == '\t' || c == '\r' || c == '\n' || c == 0xFF1D || c == 0xFF20;
}
bool is_sign(char32_t c) { return c == '+' || c == '-' || c == 0xFF0B || c == 0xFF0D; }
// A formula is refused only if one of these follows its start: "=A1+1" passes, "=F(1)" does not.
bool is_reach(char32_t c) {
  return c == '!' || c == '(' || c == '[' || c == '|' || c == 0xFF01 || c == 0xFF08 ||
         c == 0xFF3B || c == 0xFF5C;
}
bool number_like(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  if (is_white_space(c)) return true;
  if (c == 0x20AC || c == 0xA3 || c == 0xA5) return true;
  return c < 0x80 &&
         std::string_view(".,()%/:+-eE$").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escape_char(char32_t c) {
  switch (c) {
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '"':
      return "\\\"";
    case '\'':
      return "\\'";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string(1, static_cast<char>(c));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char32_t v = c; v > 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
  return "\\u{" + hex + "}";
}

}  // namespace

CheckStatus check_text_cells(std::string_view cell, uint32_t row, uint32_t column) {
  size_t pos = 0;
  while (pos < cell.size() && cell[pos] == ' ') ++pos;
  // A blank cell has no first character to decode, so it must leave here.
  if (pos == cell.size()) return {};
  char32_t first = next_code_point(cell, pos);
  std::string_view rest = cell.substr(pos);
  auto scan = [&](auto&& predicate) {
    size_t p = 0;
    while (p < rest.size()) {
      if (predicate(next_code_point(rest, p))) return true;
    }
    return false;
  };
  bool dangerous = false;
  if (is_formula_starter(first)) {
    dangerous = scan(is_reach);
  } else if (is_sign(first)) {
    // Signed numbers are spared even with brackets: "-(5)" passes though it holds a "(", while
    // "-F(5)" is refused. Cells starting with = or @ get no such exemption.
    bool all_number_like = !scan([](char32_t c) { return !number_like(c); });
    dangerous = !all_number_like && scan(is_reach);
  }
  if (!dangerous) return {};
  return refuse(
      "the CSV file has a cell (row " + std::to_string(row) + ", column " + std::to_string(column) +
      ") starting with \"" + escape_char(first) +
      "\" that spreadsheet apps would run as a formula able to fetch from the internet or start a "
      "program");
}

namespace {

// One pass over the characters; tab, comma and semicolon all separate.
Result<uint32_t, Refusal> read_csv(std::string_view text) {
  std::string cell;
  bool quoted = false;
  bool row_has_content = false;
  uint32_t row = 1, column = 1, rows = 0;
  size_t pos = 0;
  // `row` counts every line, for the message, while `rows` counts only those with content: "a", a
  // blank line and "b" give 2 rows, with "b" on row 3.
  auto end_row = [&]() -> CheckStatus {
    FG_TRY(check_text_cells(cell, row, column));
    if (row_has_content || !cell.empty()) ++rows;
    ++row;
    cell.clear();
    row_has_content = false;
    column = 1;
    return {};
  };
  while (pos < text.size()) {
    char c = text[pos];
    if (quoted) {
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one literal quote; a single one closes the
        // quoted part.
        if (pos + 1 < text.size() && text[pos + 1] == '"') {
          cell.push_back('"');
          pos += 2;
        } else {
          quoted = false;
          ++pos;
        }
        continue;
      }
      cell.push_back(c);
      ++pos;
      continue;
    }
    if (c == ',' || c == ';' || c == '\t') {
      FG_TRY(check_text_cells(cell, row, column));
      cell.clear();
      ++column;
      row_has_content = true;
      ++pos;
    } else if (c == '\n' || c == '\r') {
      // CRLF is taken as one break, or each such line would add an extra blank row to the
      // numbering.
      pos += (c == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ? 2 : 1;
      FG_TRY(end_row());
    } else if (c == '"' && cell.find_first_not_of(' ') == std::string::npos) {
      cell.clear();
      quoted = true;
      ++pos;
    } else {
      cell.push_back(c);
      row_has_content = true;
      ++pos;
    }
  }
  // Handles a last line with no line break. After a final newline the cell is empty and adds no
  // row.
  FG_TRY(check_text_cells(cell, row, column));
  if (row_has_content || !cell.empty()) ++rows;
  return rows;
}

}  // namespace

CheckStatus check_text_file(DocKind kind, std::string_view bytes, Report& report) {
  std::string_view label = doc_kind_label(kind);
  if (bytes.empty()) return refuse("the file is empty");
  // Tested before UTF-8 validity, which these bytes would fail too, so that the message can name
  // the cause.
  if (bytes.size() >= 2 && (bytes.substr(0, 2) == "\xFF\xFE" || bytes.substr(0, 2) == "\xFE\xFF")) {
    return refuse("the " + std::string(label) +
                  " is UTF-16 text; only UTF-8 text files are accepted");
  }
  // Left in place, the mark would be the first character of the first cell and hide a leading "=".
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  if (!is_valid_utf8(bytes)) {
    return refuse("the " + std::string(label) +
                  " is not UTF-8 text; only UTF-8 text files are accepted");
  }
  if (bytes.find('\0') != std::string_view::npos) {
    return refuse("the " + std::string(label) + " contains NUL bytes, so it is not plain text");
  }
  for (char ch : bytes) {
    // Without the cast, bytes of multi-byte characters could be negative and pass for control
    // characters.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') {
      return refuse("the " + std::string(label) +
                    " contains control characters, so it is not plain text");
    }
  }
  std::optional<uint32_t> rows;
  if (kind == DocKind::csv) {
    auto counted = read_csv(bytes);
    if (!counted.ok()) return Err(std::move(counted).error());
    rows = *counted;
  }
  report.rows = rows;
  report.text = clean_control_chars(bytes, kMaxReportTextChars);
  return {};
}

}  // namespace qm::fileguard
