/*
 * Pulls plain values out of the XML of office parts: preview text, slide and sheet ids, cell
 * values and shared strings. Each scan hands walk_xml_events a callback that switches on start,
 * end and text events, and the callback's boolean turns false once a limit is met. Progress is
 * kept in objects the caller passes in, so it carries over from one call to the next. Cells may
 * hold only an index into the shared strings, and the shared string scan then collects just the
 * indexes listed as wanted.
 */
#include <algorithm>
#include <string>

#include "file-guard/office_scan.h"
#include "file-guard/unicode.h"
#include "file-guard/xml.h"
#include "xml_walker.h"

namespace qm::fileguard {
namespace {

// Appends as much of `piece` as keeps `out` within `limit` bytes, cut back
// to a whole UTF-8 character.
void append_within(std::string& out, std::string_view piece, size_t limit) {
  // Without this test the unsigned subtraction below would wrap round once out has passed the
  // limit.
  if (out.size() >= limit) return;
  out.append(piece.substr(0, utf8_prefix_within(piece, limit - out.size())));
}

// Reads a decimal index with an optional leading plus, so "+12" gives 12. An empty value, a lone
// plus, a non-digit such as the dot in "1.0", or a number past 64 bits gives nullopt, and the cell
// then keeps its text.
std::optional<uint64_t> shared_index(std::string_view value) {
  if (!value.empty() && value[0] == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) ||
        __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// Appends ids in document order without clearing the list; a matching element that has no such id
// is passed over and leaves no gap.
CheckStatus scan_ids(std::string_view part, std::string_view element,
                     std::vector<std::string>& ids) {
  return walk_xml_events(part, [&](const PartEvent& e) -> Checked<bool> {
    if (e.type == PartEvent::Type::start && e.local_name() == element) {
      if (auto id = prefixed_id(e)) ids.emplace_back(*id);
    }
    return true;
  });
}

}  // namespace

// Text counts only between the start and end of a "t" element, while tabs, breaks and paragraph
// ends add their character wherever they occur.
CheckStatus scan_text_xml(std::string_view part, bool& in_text, std::string& out, Utf8 utf8) {
  return walk_xml_events(
      part,
      [&](const PartEvent& e) -> Checked<bool> {
        if (e.type == PartEvent::Type::start) {
          std::string_view name = e.local_name();
          if (name == "t") {
            in_text = true;
          } else if (name == "tab") {
            append_within(out, " ", kMaxPreviewBytes);
          } else if (name == "br") {
            append_within(out, "\n", kMaxPreviewBytes);
          }
        } else if (e.type == PartEvent::Type::end) {
          if (e.name == "p") {
            append_within(out, "\n", kMaxPreviewBytes);
          } else if (e.name == "t") {
            in_text = false;
          }
        } else if (in_text) {
          append_within(out, e.text, kMaxPreviewBytes);
        }
        return out.size() < kMaxPreviewBytes;
      },
      utf8);
}

CheckStatus scan_slide_ids_xml(std::string_view part, std::vector<std::string>& ids) {
  return scan_ids(part, "sldId", ids);
}

CheckStatus scan_sheet_ids_xml(std::string_view part, std::vector<std::string>& ids) {
  return scan_ids(part, "sheet", ids);
}

// A cell is built up over several events: its start records the type, its first "v" or "t" opens
// the value, and its end stores the result. A cell without a value adds nothing, so a place in the
// row's list is not a column number.
CheckStatus scan_sheet_cells_xml(std::string_view part, SheetScan& scan, Utf8 utf8) {
  return walk_xml_events(
      part,
      [&](const PartEvent& e) -> Checked<bool> {
        if (e.type == PartEvent::Type::start) {
          std::string_view name = e.local_name();
          if (name == "row") {
            scan.rows.emplace_back();
          } else if (name == "c") {
            scan.cell_type = std::string(attribute_value(e, "t").value_or(""));
            scan.value.reset();
          } else if ((name == "v" || name == "t") && !scan.value) {
            // Opened only once per cell, so further "t" runs add to the same string instead of
            // wiping it. Text that comes before this, such as a formula ahead of its "v", is left
            // out.
            scan.value = std::string();
          }
        } else if (e.type == PartEvent::Type::end) {
          if (e.name == "c") {
            std::optional<std::string> value = std::move(scan.value);
            // Moving from an optional leaves it engaged, so without the reset later text would
            // still be collected outside any cell.
            scan.value.reset();
            if (value && !scan.rows.empty()) {
              std::string trimmed(trim_white_space(*value));
              SheetCell cell;
              // With type "s" the text " 7 " becomes index 7; with another type, or when the index
              // cannot be read, the trimmed text itself is stored.
              auto index = scan.cell_type == "s" ? shared_index(trimmed) : std::nullopt;
              if (index) {
                cell.value = *index;
              } else {
                cell.value = std::move(trimmed);
              }
              scan.rows.back().push_back(std::move(cell));
              ++scan.cells;
            }
          }
        } else if (scan.value) {
          append_within(*scan.value, e.text, kMaxCellBytes);
        }
        return scan.cells < kMaxSheetCells;
      },
      utf8);
}

// Needs scan.wanted in ascending order and scan.last_wanted set beforehand. Text inside "rPh" is
// left out, and the "t" runs of one "si" are joined into one string.
CheckStatus scan_shared_strings_xml(std::string_view part, SharedStringsScan& scan, Utf8 utf8) {
  return walk_xml_events(
      part,
      [&](const PartEvent& e) -> Checked<bool> {
        if (e.type == PartEvent::Type::start) {
          std::string_view name = e.local_name();
          if (name == "si") {
            scan.current = std::string();
          } else if (name == "rPh") {
            scan.in_phonetic = true;
          } else if (name == "t" && !scan.in_phonetic) {
            scan.in_text = true;
          }
        } else if (e.type == PartEvent::Type::end) {
          if (e.name == "t") {
            scan.in_text = false;
          } else if (e.name == "rPh") {
            scan.in_phonetic = false;
          } else if (e.name == "si") {
            std::optional<std::string> current = std::move(scan.current);
            scan.current.reset();
            if (current && std::binary_search(scan.wanted.begin(), scan.wanted.end(), scan.index)) {
              scan.found[scan.index] = std::move(*current);
            }
            // Counts unwanted items too, because a string is known only by its position.
            ++scan.index;
          }
        } else if (scan.in_text && scan.current) {
          append_within(*scan.current, e.text, kMaxCellBytes);
        }
        // With last_wanted at 4, the end of the fifth item brings index to 5 and the answer
        // becomes false.
        return scan.index <= scan.last_wanted;
      },
      utf8);
}

}  // namespace qm::fileguard
