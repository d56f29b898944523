// The spreadsheet reader on the real-world workbooks of
// testing/data/documents/xlsx, held cell by cell to openpyxl: what
// data/openpyxl_cells.py read from each with Debian's python3-openpyxl is
// kept beside the workbooks (documents/xlsx-cells), so that every cell of
// every workbook is compared on every machine. Every cell must read the
// same, except those listed below, each with why.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "test_dir.h"
#include "testing/corpus.h"
#include "tools/building_blocks_workbook.h"
#include "tools/text.h"
#include "xlsx/reader.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::xlsx::corpus_test {
namespace {

// A cell reduced to a kind and a text. The kinds are n for a number, s text, b boolean, d date
// with time, t time of day, l duration in whole seconds, e error and ? for a date that has no
// calendar form.
struct Canon {
  std::string kind, text;
};

// A cell of ours in the form the script gives openpyxl's.
std::optional<Canon> canon(const Cell& cell) {
  struct Visitor {
    std::optional<Canon> operator()(std::monostate) const { return std::nullopt; }
    std::optional<Canon> operator()(double v) const {
      char buf[64];
      // Seventeen significant digits are enough for strtod in same() to get back the very same
      // double.
      std::snprintf(buf, sizeof buf, "%.17g", v);
      return Canon{"n", buf};
    }
    std::optional<Canon> operator()(const std::string& v) const {
      // An empty text counts as no cell, just as a blank one does, so neither is reported as a
      // cell that only ours has.
      if (v.empty()) return std::nullopt;
      return Canon{"s", v};
    }
    std::optional<Canon> operator()(bool v) const { return Canon{"b", v ? "TRUE" : "FALSE"}; }
    std::optional<Canon> operator()(const DateTimeSerial& v) const {
      if (v.duration) {
        // The serial counts days, so 0.5 is 43,200,000 ms and gives 43200. Rounding to
        // milliseconds comes before the floor so that a product such as 999.9999, a whole second
        // but for floating-point error, gives 1 and not 0.
        const double seconds = std::floor(std::round(v.serial * 86'400'000.0) / 1000.0);
        return Canon{"l", std::to_string(static_cast<int64_t>(seconds))};
      }
      auto t = serial_to_calendar(v.serial, v.date1904);
      if (!t) return Canon{"?", unconvertible_date_text(v)};
      char buf[64];
      // A serial from 0 up to but not including 1 has no day part and is compared as a time alone:
      // 0.25 gives 06:00:00.
      if (v.serial >= 0 && v.serial < 1) {
        std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", t->hour, t->minute, t->second);
        return Canon{"t", buf};
      }
      std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", t->year, t->month, t->day,
                    t->hour, t->minute, t->second);
      return Canon{"d", buf};
    }
    std::optional<Canon> operator()(const IsoDateText& v) const { return Canon{"s", v.text}; }
    std::optional<Canon> operator()(CellErrorKind v) const {
      return Canon{"e", std::string(cell_error_text(v))};
    }
  };
  return std::visit(Visitor{}, cell);
}

// Kinds must match first, so the text 1 never equals the number 1. Numbers are compared as parsed
// doubles, which lets 1 and 1.0 agree, but with no tolerance.
bool same(const Canon& ours, const std::string& kind, const std::string& text) {
  if (ours.kind != kind) return false;
  if (kind == "n")
    return std::strtod(ours.text.c_str(), nullptr) == std::strtod(text.c_str(), nullptr);
  return ours.text == text;
}

// Where the two readers part ways: a file ours refuses, or cells read
// apart.
struct Known {
  // The corpus test looks for the exact words "ours refuses" in cells; reason is what it prints if
  // such a file opens after all.
  std::string file, cells, reason;
};
const std::vector<Known>& known_differences() {
  static const std::vector<Known> known = {
      {"golang-github-gabriel-vasile-mimetype-dev--xlsx.1.xlsx", "ours refuses",
       "its entries' local headers carry other modification times than its central directory "
       "(2012 against 1980): the ZIP layer's consistency check, there so that every reader of "
       "a package sees the same entries, refuses it; Python's zipfile reads the central "
       "directory alone"},
  };
  return known;
}

// Gives null for a file that is not listed. The pointer stays valid because the list is a
// function-local static that is never changed.
const Known* known_for(const std::string& file) {
  for (const auto& k : known_differences())
    if (k.file == file) return &k;
  return nullptr;
}

// Each workbook is checked in both directions: every cell of openpyxl's is looked up among ours,
// and whatever of ours is then left over is a failure too. Cell differences do not stop the run,
// so one pass reports them all.
TEST(XlsxCorpus, TheReaderGivesOpenpyxlsCells) {
  const std::string folder = qm::testing::corpus_path("documents/xlsx");
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".xlsx") files.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting keeps the order of failures the same on every machine.
  std::sort(files.begin(), files.end());
  // Without this floor an empty folder would let the test pass with nothing compared.
  ASSERT_GE(files.size(), 20u);
  size_t books_agreed = 0, cells_agreed = 0, cells = 0, compared = 0;
  for (const auto& name : files) {
    SCOPED_TRACE(name);
    const std::string path = folder + "/" + name;
    auto book = Workbook::open(tools::testing::read_all(path));
    const Known* known = known_for(name);
    if (known != nullptr && known->cells == "ours refuses") {
      // A listed refusal has to go on happening: once the file opens, this fails and the entry
      // must go from the list.
      EXPECT_FALSE(book.ok()) << known->reason;
      continue;
    }
    ASSERT_TRUE(book.ok()) << book.error().full_text();
    // Dropping five characters takes off ".xlsx", so a.xlsx is held to a.json.
    auto theirs = qm::testing::read_corpus("documents/xlsx-cells/" +
                                           name.substr(0, name.size() - 5) + ".json");
    ASSERT_TRUE(theirs.ok()) << theirs.error();
    // With exceptions off, bad JSON gives a discarded value, which is no object and so fails the
    // assertion below.
    const Json parsed = Json::parse(*theirs, nullptr, false);
    ASSERT_TRUE(parsed.is_object() && parsed.contains("sheets")) << theirs->substr(0, 200);
    // A sheet openpyxl does not list (a chart sheet) has no cells of ours.
    for (size_t i = 0; i < book->sheet_names().size(); ++i) {
      const bool listed =
          std::any_of(parsed["sheets"].begin(), parsed["sheets"].end(),
                      [&](const Json& s) { return s["name"] == book->sheet_names()[i]; });
      if (listed) continue;
      auto grids = book->read_sheet(i);
      ASSERT_TRUE(grids.ok()) << grids.error().full_text();
      EXPECT_TRUE(grids->values.empty()) << book->sheet_names()[i];
    }
    ++compared;
    bool all_same = true;
    for (const Json& sheet : parsed["sheets"]) {
      const std::string sheet_name = sheet["name"].get<std::string>();
      auto index = book->find_sheet(sheet_name);
      ASSERT_TRUE(index) << sheet_name;
      auto grids = book->read_sheet(*index);
      ASSERT_TRUE(grids.ok()) << grids.error().full_text();
      // Keyed by zero-based row and column, as the grid is. Blank and empty-text cells are left
      // out.
      std::map<std::pair<uint32_t, uint32_t>, Canon> ours;
      for (uint32_t r = grids->values.first_row();
           !grids->values.empty() && r <= grids->values.last_row(); ++r) {
        for (uint32_t c = grids->values.first_col(); c <= grids->values.last_col(); ++c) {
          const Cell* cell = grids->values.at(r, c);
          if (cell == nullptr) continue;
          if (auto v = canon(*cell)) ours[{r, c}] = *v;
        }
      }
      for (const Json& cell : sheet["cells"]) {
        // Each kept cell is an array of row, column, kind and text; the row is zero-based, hence
        // the 1 added for the printed reference.
        const auto at = std::make_pair(cell[0].get<uint32_t>(), cell[1].get<uint32_t>());
        const std::string ref = tools::column_label(at.second) + std::to_string(at.first + 1);
        ++cells;
        auto mine = ours.find(at);
        if (mine != ours.end() && same(mine->second, cell[2], cell[3])) {
          ++cells_agreed;
        } else {
          all_same = false;
          ADD_FAILURE() << sheet_name << "!" << ref << ": openpyxl " << cell[2] << " " << cell[3]
                        << ", ours "
                        << (mine == ours.end() ? std::string("nothing")
                                               : mine->second.kind + " " + mine->second.text);
        }
        // Erased even when the values differ, so that the loop below does not report and count the
        // cell a second time.
        if (mine != ours.end()) ours.erase(mine);
      }
      // What remains are cells openpyxl did not give. They join the total, so the summary's
      // agreement falls for them as well.
      for (const auto& [at, v] : ours) {
        ++cells;
        all_same = false;
        ADD_FAILURE() << sheet_name << "!" << tools::column_label(at.second) << at.first + 1
                      << ": openpyxl nothing, ours " << v.kind << " " << v.text;
      }
    }
    books_agreed += all_same;
  }
  std::cout << "the workbook reader agrees with openpyxl on " << books_agreed << " of " << compared
            << " workbooks (" << cells_agreed << " of " << cells << " cells); "
            << known_differences().size() << " known differences\n";
}

// A sheet past what a workbook keeps whole is read a band of rows at a
// time from its row index: on every corpus sheet that has one, each band
// of three rows holds the whole sheet's cells of those rows.
TEST(XlsxCorpus, RowIndexBandsHoldTheWholeSheetsCells) {
  const std::string folder = qm::testing::corpus_path("documents/xlsx");
  size_t indexed = 0, sheets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".xlsx") continue;
    SCOPED_TRACE(entry.path().filename().string());
    auto book = Workbook::open(tools::testing::read_all(entry.path().string()));
    if (!book.ok()) continue;  // the one ours refuses, above
    for (size_t i = 0; i < book->sheet_names().size(); ++i) {
      SheetRowIndex rows;
      // The same walk that reads the sheet whole fills its row index.
      auto whole = book->read_sheet(i, rows);
      ASSERT_TRUE(whole.ok()) << whole.error().full_text();
      ++sheets;
      // With no indexed rows there is no band to read; the sheet still counts in the total printed
      // at the end.
      if (rows.rows.empty()) continue;
      ++indexed;
      const uint32_t last = rows.rows.back().row;
      size_t cells = 0;
      // Bands start at row 0 and do not overlap. With a last row of 7 they are 0-2, 3-5 and 6-8,
      // so the final one may run past the index.
      for (uint32_t first = 0; first <= last; first += 3) {
        auto band = book->read_rows(i, rows, first, first + 2);
        ASSERT_TRUE(band.ok()) << band.error().full_text();
        cells += band->values.size();
        for (uint32_t r = first; r <= first + 2; ++r) {
          // The repeated empty check keeps a sheet that has rows but no values from being asked
          // for its columns.
          for (uint32_t c = whole->values.empty() ? 0 : whole->values.first_col();
               !whole->values.empty() && c <= whole->values.last_col(); ++c) {
            const Cell* want = whole->values.at(r, c);
            const Cell* got = band->values.at(r, c);
            // Both must be null or neither, which is why testing want alone is enough before both
            // are dereferenced.
            ASSERT_EQ(got == nullptr, want == nullptr) << book->sheet_names()[i] << " " << r;
            if (want) {
              EXPECT_EQ(*got, *want);
            }
          }
        }
      }
      // The loops above look only within the whole sheet's columns; comparing the totals also
      // catches a band cell outside them, or one of the whole sheet's that no band covered.
      EXPECT_EQ(cells, whole->values.size()) << book->sheet_names()[i];
    }
  }
  std::cout << indexed << " of " << sheets << " corpus sheets have a row index\n";
  // Keeps the test from passing because hardly any sheet got an index and the band checks were
  // skipped.
  EXPECT_GT(indexed, 20u);
}

}  // namespace
}  // namespace qm::xlsx::corpus_test
