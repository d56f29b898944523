// Files written by real libraries at test time: a workbook by libxlsxwriter
// and PDFs by cairo must pass the checks and describe themselves correctly.
#include <cairo-pdf.h>
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "file-guard/check.h"

namespace qm::fileguard {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process id in the name keeps parallel runs apart. The directory is made on each call, since
// each test removes it whole at its end.
std::filesystem::path scratch(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("fg-real-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

TEST(RealFiles, XlsxwriterWorkbook) {
  auto path = scratch("book.xlsx");
  lxw_workbook* book = workbook_new(path.c_str());
  lxw_worksheet* sheet = workbook_add_worksheet(book, "Data");
  workbook_add_worksheet(book, "Other");
  worksheet_write_string(sheet, 0, 0, "Region", nullptr);
  worksheet_write_string(sheet, 0, 1, "Sales", nullptr);
  worksheet_write_string(sheet, 1, 0, "North", nullptr);
  worksheet_write_number(sheet, 1, 1, 42, nullptr);
  // The library does not calculate formulas; it stores 0 as the result, which is why the expected
  // text ends in 0 and not 42.
  worksheet_write_formula(sheet, 2, 1, "=SUM(B2:B2)", nullptr);
  // Closing writes the file and frees the workbook, so the bytes can be read only after this.
  ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
  std::string bytes = read_all(path);
  auto report = check_file(DocKind::xlsx, bytes);
  ASSERT_TRUE(report.ok()) << report.error().sentence;
  // The empty second sheet is counted here but adds nothing to the text, which joins cells with a
  // bar and rows with a slash.
  EXPECT_EQ(report->sheets, 2u);
  EXPECT_EQ(report->text, "Region | Sales / North | 42 / 0");
  auto as_word = check_file(DocKind::docx, bytes);
  ASSERT_FALSE(as_word.ok());
  EXPECT_EQ(as_word.error().sentence,
            "the file is named as a Word document but its contents are an Excel workbook");

  auto bad_path = scratch("dde.xlsx");
  lxw_workbook* bad = workbook_new(bad_path.c_str());
  // The bar and the exclamation mark make this a DDE reference of program, topic and item. The
  // library only stores it.
  worksheet_write_formula(workbook_add_worksheet(bad, nullptr), 0, 0, "=cmd|' /C calc'!A0",
                          nullptr);
  ASSERT_EQ(workbook_close(bad), LXW_NO_ERROR);
  auto refused = check_file(DocKind::xlsx, read_all(bad_path));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().sentence, "the workbook has a formula that uses DDE to run a program");
  std::filesystem::remove_all(path.parent_path());
}

TEST(RealFiles, CairoPdf) {
  auto path = scratch("doc.pdf");
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 300, 200);
  cairo_t* cr = cairo_create(surface);
  for (const char* line : {"First page text", "Second page"}) {
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    cairo_move_to(cr, 20, 50);
    cairo_show_text(cr, line);
    // Ends the page, so the next line of text goes on a new one and the loop makes the two pages
    // expected below.
    cairo_show_page(cr);
  }
  // The drawing context holds a reference to the surface, so both must be released before the PDF
  // is complete on disk.
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // Font look-up keeps caches for the process; free them for the leak check.
  cairo_debug_reset_static_data();
  // Must follow the reset above, since cairo's own font caches hold fontconfig objects until then.
  FcFini();
  auto report = check_file(DocKind::pdf, read_all(path));
  ASSERT_TRUE(report.ok()) << report.error().sentence << ": " << report.error().cause;
  EXPECT_EQ(report->pages, 2u);
  EXPECT_EQ(report->text, "First page text Second page");
  std::filesystem::remove_all(path.parent_path());
}

}  // namespace
}  // namespace qm::fileguard
