/*
 * Tests the building blocks for workbooks and dashboards: column labels, cell texts, date tokens,
 * allowed values, refresh modes and layout records. Many checks are tables of input and expected
 * text. Date expansion is tested with a small expander defined here that calls back into the
 * functions under test, so nesting and early stops can be seen.
 */
#include "tools/building_blocks_workbook.h"

#include <gtest/gtest.h>

#include "base/strict_json.h"

namespace qm::tools {
namespace {

using namespace std::chrono;

TEST(ColumnLabels, Table) {
  // Labels have no zero digit, so each length starts afresh with A: 26 one-letter labels cover 0
  // to 25, 676 two-letter ones 26 to 701, and 17576 three-letter ones 702 to 18277.
  const std::pair<uint64_t, const char*> cases[] = {
      {0, "A"},   {25, "Z"},   {26, "AA"},   {27, "AB"},     {51, "AZ"},
      {52, "BA"}, {701, "ZZ"}, {702, "AAA"}, {18277, "ZZZ"}, {18278, "AAAA"},
  };
  for (const auto& [index, label] : cases) EXPECT_EQ(column_label(index), label) << index;
  // Columns 24 to 27 are Y, Z, AA and AB.
  EXPECT_EQ(column_label_widths(24, 4), (std::vector<size_t>{1, 1, 2, 2}));
}

TEST(CellDisplayText, FormulaValueAndGridEdges) {
  // Both grids span rows 0 to 1 and columns 0 to 1, corners included, with cells listed row by
  // row.
  CellGrid<std::string> formulas{
      0, 0, 1, 1, {"SUM(A1:A3)", "", "", "CONCAT(\"a very long formula text\",\"x\")"}};
  CellGrid<CellValue> values{
      0, 0, 1, 1, {int64_t{6}, true, CellDateTime{2025, 3, 4, 0, 0, 0}, 1.5}};
  EXPECT_EQ(cell_display_text(formulas, values, 0, 0), "=SUM(A1:A3)");
  EXPECT_EQ(cell_display_text(formulas, values, 0, 1), "TRUE");  // empty formula: the value
  EXPECT_EQ(cell_display_text(formulas, values, 1, 0), "04/03/2025");
  // The shown formula is cut to 32 characters: 31 of its own, counting the equals sign, and the
  // ellipsis. A text of exactly 32, as in the last check, stays whole.
  EXPECT_EQ(cell_display_text(formulas, values, 1, 1),
            "=CONCAT(\"a very long formula te\xE2\x80\xA6");
  EXPECT_EQ(cell_display_text(formulas, values, 0, 2), "");  // right of both grids
  EXPECT_EQ(cell_display_text({}, values, 0, 0), "6");
  CellGrid<CellValue> short_grid{0, 0, 1, 1, {int64_t{1}}};  // fewer cells than the rectangle
  EXPECT_EQ(cell_display_text({}, short_grid, 1, 1), "");
  EXPECT_EQ(format_cell_value(CellDateTime{2025, 12, 31, 9, 5, 0}), "31/12/2025 09:05");
  EXPECT_EQ(format_cell_value(3.0), "3");
  EXPECT_EQ(clip_cell_text(std::string(32, 'x')), std::string(32, 'x'));
}

TEST(FormatCellValue, NumbersInPositionalDigits) {
  // Large and small numbers are written without an exponent, negative zero loses its sign, and
  // fine digits are kept: 1e15 + 0.5 is exact in a double and must show its half.
  const std::pair<CellValue, const char*> cases[] = {
      {1234567.0, "1234567"},
      {0.1, "0.1"},
      {-0.0, "0"},
      {2.5, "2.5"},
      {-2.5, "-2.5"},
      {2.5e-7, "0.00000025"},
      {1e20, "100000000000000000000"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1000000000000000"},
      {1e15 + 0.5, "1000000000000000.5"},
      {-123456789012.0, "-123456789012"},
      {int64_t{-42}, "-42"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_cell_value(value), text) << text;
  // Null pointers in place of the cells give an empty text.
  const std::string null_formula_text = cell_display_text(nullptr, nullptr);
  EXPECT_EQ(null_formula_text, "");
}

// A stand-in for the dashboards' expansion: "{{today}}" becomes the date,
// "{{bad}}" fails, and containers recurse through the functions under test.
Result<Json, std::string> expand(const Json& value, year_month_day today) {
  // Passing expand itself as the callback makes nested containers recurse.
  if (value.is_array()) return expand_dates_in_array(value, today, expand);
  if (value.is_object()) return expand_dates_in_object(value, today, expand);
  if (value == "{{bad}}") return Err(std::string("unknown date token {{bad}}"));
  if (value == "{{today}}")
    return Json(std::to_string(int(today.year())) + "-" + std::to_string(unsigned(today.month())));
  return value;
}

TEST(DateExpansion, WalksArraysAndObjectsInOrder) {
  const year_month_day today{year{2025}, month{6}, day{1}};
  // The key is a date token too, but only values are expanded.
  auto object = expand_dates_in_object(Json{{"{{today}}", "{{today}}"}, {"n", {1, "{{today}}"}}},
                                       today, expand);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(*object, (Json{{"{{today}}", "2025-6"}, {"n", {1, "2025-6"}}}));
  int looked_at = 0;
  const DateTokenExpander counting = [&](const Json& v, year_month_day t) {
    ++looked_at;
    return expand(v, t);
  };
  auto failed = expand_dates_in_array(Json{"a", "b", "{{bad}}", "d"}, today, counting);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "unknown date token {{bad}}");
  // The walk stops at the failing element, so "d" is not looked at.
  EXPECT_EQ(looked_at, 3);
}

TEST(AllowedValues, FirstTenTexts) {
  Json twelve = Json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back("v" + std::to_string(i));
  EXPECT_EQ(allowed_values_preview(twelve).size(), 10u);
  // Values that aren't strings are passed over.
  EXPECT_EQ(allowed_values_preview(Json{1, "a", 2, "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(allowed_values_preview(Json{1, 2}).empty());
}

TEST(RefreshModeReader, Forms) {
  EXPECT_EQ(*read_refresh_mode("recipe"), RefreshMode::recipe);
  EXPECT_EQ(*read_refresh_mode(Json{{"agent", nullptr}}), RefreshMode::agent);
  // The reader is case-sensitive, and the object form needs null as the value of its key.
  for (const Json& bad : {Json("Recipe"), Json{{"other", nullptr}}, Json(3), Json{{"agent", 1}}}) {
    EXPECT_FALSE(read_refresh_mode(bad).ok()) << bad;
  }
  EXPECT_NE(read_refresh_mode("Recipe").error().find("`recipe` or `agent`"), std::string::npos);
}

TEST(LayoutRecords, ValueForms) {
  // The unknown members later and extra must not make reading fail.
  auto record = read_layout_check_record(*parse_strict_json(
      R"({"sha256":"ab","passed":true,"at":"t","later":{"x":1},"widths":[{"width":1280,"height":900,"blocking":[],"warnings":[{"selector":"p","detail":"x"}],"extra":1}]})"));
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_TRUE(record->passed);
  ASSERT_EQ(record->widths.size(), 1u);
  EXPECT_EQ(record->widths[0].width, 1280u);
  EXPECT_EQ(record->widths[0].warnings.size(), 1u);
  // 1280.0 and 1e3 are whole in value but refused for their form; 4294967296 is one more than 32
  // bits can hold.
  for (const char* bad : {"1280.0", "-1", "4294967296", "\"1280\"", "1e3"}) {
    EXPECT_FALSE(read_layout_u32(*parse_strict_json(bad), "width").ok()) << bad;
  }
  EXPECT_EQ(*read_layout_u32(*parse_strict_json("4294967295"), "width"), 4294967295u);
  // A value built in memory holds whole numbers as signed.
  EXPECT_EQ(*read_layout_u32(Json(int64_t{375}), "width"), 375u);
  EXPECT_EQ(*read_layout_u32(Json(int64_t{4294967295}), "width"), 4294967295u);
  EXPECT_FALSE(read_layout_u32(Json(int64_t{-1}), "width").ok());
  EXPECT_FALSE(read_layout_u32(Json(int64_t{4294967296}), "width").ok());
  // The report lacks height and warnings, and reading it must fail.
  EXPECT_FALSE(read_width_report(Json{{"width", 1}, {"blocking", Json::array()}}).ok());
}

}  // namespace
}  // namespace qm::tools
