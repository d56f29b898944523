/*
 * Checks the text that read_workbook, and the tool built on it, make of an .xlsx file, and the
 * sentences with which they refuse one. Most tests build a package by hand, write it into a
 * temporary directory and read it through the fixture, which strips the wrapper around the text
 * before comparing. Without a sheet name the reply is an overview of the sheets; with one it is a
 * window of that sheet's rows. The fixture's keeper lives across the reads of one test, so a test
 * that rewrites a file has to clear the keeper or change the file's times. Where it matters
 * whether the file was opened again, a hook on the file operations counts the opens.
 */
#include "xlsx/read_tool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "base/faulty_file_ops.h"
#include "hand_built.h"
#include "test_dir.h"
#include "tools/text.h"
#include "tools/tool_frame.h"

namespace qm::xlsx {
namespace {

using tools::testing::TestDir;
using xlsx::testing::HandBook;
using xlsx::testing::styles_with;

// A sheet's cells as "<c>" elements in one row each.
std::string row(int number, const std::string& cells) {
  return "<row r=\"" + std::to_string(number) + "\">" + cells + "</row>";
}
// The text is put inline, so the package needs no shared string table. It is not escaped, so
// markup characters would break the sheet's XML.
std::string text_cell(const std::string& ref, const std::string& text) {
  return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// The number is passed as text so that its exact spelling, such as 1E10, reaches the reader. Style
// 0 writes no style attribute at all.
std::string number_cell(const std::string& ref, const std::string& number, int style = 0) {
  return "<c r=\"" + ref + "\"" + (style ? " s=\"" + std::to_string(style) + "\"" : "") + "><v>" +
         number + "</v></c>";
}

std::string wrapped(const std::string& path, const std::string& text) {
  return "<untrusted-xlsx path=\"" + path + "\">\n" + text + "\n</untrusted-xlsx>";
}

// The sheet of the golden texts: names, amounts with one formula, dates.
HandBook golden_book() {
  HandBook book;
  // A cell's style is an index into the second list: style 1 gives format 14, a date, and style 2
  // gives the custom format 164, a date with a time.
  book.styles = styles_with({{164, "dd/mm/yyyy hh:mm"}}, {0, 14, 164});
  book.sheets = {
      {"Data",
       row(1, text_cell("A1", "Name") + text_cell("B1", "Amount") + text_cell("C1", "When")) +
           row(2, text_cell("A2", "Alpha") + number_cell("B2", "1.5") +
                      number_cell("C2", "45292", 1)) +
           row(3, text_cell("A3", "Beta") + "<c r=\"B3\"><f>SUM(B2:B2)</f><v>1.5</v></c>" +
                      number_cell("C3", "45292.5", 2))},
      {"Empty", ""}};
  return book;
}

// Each column is as wide as its longest entry: C takes the 16 characters of "01/01/2024 12:00".
// The header line is padded to the full width, while a data row ends with its last value. B3 shows
// its formula, not the stored 1.5.
const std::string kGoldenTable =
    "  A     | B           | C               \n"
    "1 Name  | Amount      | When\n"
    "2 Alpha | 1.5         | 01/01/2024\n"
    "3 Beta  | =SUM(B2:B2) | 01/01/2024 12:00\n";

// Gives each test its own directory, a context rooted there and one keeper that all its reads
// share, so a second read may be answered without opening the file.
class ReadXlsxTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx_.scope.root = dir_.path(); }
  tools::ToolResult read(const std::string& path, Json sheet = nullptr, Json start = nullptr,
                         Json count = nullptr) {
    // Arguments that a test leaves out are sent as JSON nulls, not dropped, so each read through
    // here has all four keys.
    return read_workbook(
        ctx_, Json{{"path", path}, {"sheet", sheet}, {"start_row", start}, {"row_count", count}},
        &keeper_);
  }
  // The wrapped text of a successful call, unwrapped.
  std::string text_of(const tools::ToolResult& r, const std::string& path = "book.xlsx") {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // EXPECT does not stop the test, so a failed result has to return here before its content is
    // touched.
    if (!r.ok()) return "";
    const std::string all = r->content["text"].get<std::string>();
    const std::string head = "<untrusted-xlsx path=\"" + path + "\">\n",
                      tail = "\n</untrusted-xlsx>";
    EXPECT_EQ(all.rfind(head, 0), 0u) << all;
    EXPECT_TRUE(all.ends_with(tail)) << all;
    // Cuts off exactly the wrapper, including one line break on each side. A line break that
    // belongs to the text itself stays, which is how the overview's last one can be told from the
    // wrapper's.
    return all.substr(head.size(), all.size() - head.size() - tail.size());
  }
  std::string rows_text(const HandBook& book, Json sheet, Json start = nullptr,
                        Json count = nullptr) {
    dir_.write("book.xlsx", book.zip());
    keeper_.clear();  // a rewrite within the clock's tick keeps the file's times
    return text_of(read("book.xlsx", sheet, start, count));
  }
  TestDir dir_;
  tools::ToolContext ctx_;
  BookKeeper keeper_;  // as one read_xlsx tool keeps its last workbook
};

TEST_F(ReadXlsxTest, GoldenOverviewAndRows) {
  const std::string bytes = golden_book().zip();
  dir_.write("book.xlsx", bytes);
  auto overview = read("book.xlsx");
  ASSERT_TRUE(overview.ok()) << overview.error();
  EXPECT_EQ(
      overview->content,
      Json({{"text", wrapped("book.xlsx",
                             "Sheet \"Data\": 3 rows x 3 columns\n" + kGoldenTable + "\n" +
                                 "Sheet \"Empty\": 0 rows x 0 columns\n(sheet is empty)\n")}}));
  EXPECT_TRUE(overview->ok);
  ASSERT_EQ(overview->provenance.size(), 1u);
  EXPECT_EQ(overview->provenance[0].path, dir_ / "book.xlsx");
  // The provenance hash is that of the file's bytes as they lie on disk, not of the text in the
  // reply.
  EXPECT_EQ(overview->provenance[0].sha256, tools::sha256_hex(bytes));
  EXPECT_EQ(overview->provenance[0].pages, std::nullopt);

  // The rows of a single sheet end without a line break, whereas the overview ends each sheet's
  // table with one.
  const std::string table_without_last_break = kGoldenTable.substr(0, kGoldenTable.size() - 1);
  EXPECT_EQ(text_of(read("book.xlsx", "Data")),
            "Sheet \"Data\" (3 rows total)\n" + table_without_last_break);
  EXPECT_EQ(text_of(read("book.xlsx", "Empty")),
            "Sheet \"Empty\" (0 rows total)\n(sheet is empty)");
}

TEST_F(ReadXlsxTest, ExtensionsAndPaths) {
  dir_.write("Report.XLSX", golden_book().zip());
  EXPECT_TRUE(read("Report.XLSX").ok());
  // Apart from Report.XLSX, none of these files exists. The extension and path refusals therefore
  // come before any attempt to open, and only missing.xlsx gets as far as the file system's own
  // message. The bare name ".xlsx" counts as having no extension.
  const std::pair<const char*, const char*> refused[] = {
      {"Budget.xlsm", "macro-capable workbook formats are refused; only .xlsx can be read"},
      {"old.XLSB", "macro-capable workbook formats are refused; only .xlsx can be read"},
      {"t.xltm", "macro-capable workbook formats are refused; only .xlsx can be read"},
      {"data.xls", "read_xlsx only reads .xlsx files"},
      {"template.xltx", "read_xlsx only reads .xlsx files"},
      {"noextension", "read_xlsx only reads .xlsx files"},
      {".xlsx", "read_xlsx only reads .xlsx files"},
      {"../outside.xlsx", "unsafe relative path"},
      {"missing.xlsx", "No such file or directory"},
  };
  for (const auto& [path, message] : refused) {
    auto r = read(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(r.error().find(message), std::string::npos) << path << ": " << r.error();
  }
  // This call also leaves out the keeper, which is optional.
  auto no_path = read_workbook(ctx_, Json{{"sheet", nullptr}});
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error(), "missing path");
}

// A workbook padded with a stored entry to exactly `size` bytes (made once
// per size: the tests ask for the same two sizes several times).
const std::string& workbook_of_size(size_t size) {
  // A map does not move its elements when others are added, so the references handed out stay
  // valid after a second size is made.
  static std::map<size_t, std::string> made;
  auto it = made.find(size);
  if (it != made.end()) return it->second;
  HandBook book = golden_book();
  book.extra = {{"pad.bin", ""}};
  auto files = book.files();
  // The pad is the last entry because the extra parts come last. Method 0 stores it without
  // compression, so each byte of padding makes the package exactly one byte longer.
  files.back().method = 0;
  const size_t base = fileguard::testing::build_zip(files).size();
  // The package with an empty pad gives the base size, and the pad fills the rest. The size asked
  // for must be at least the base, or the unsigned subtraction wraps to a huge length.
  files.back().data = std::string(size - base, 'x');
  return made[size] = fileguard::testing::build_zip(files);
}

TEST_F(ReadXlsxTest, TwentyMegabytesAndOneByteMore) {
  // 20'971'520 is 20 * 1024 * 1024. A file of exactly that size is still read; one more byte is
  // refused.
  dir_.write("exact.xlsx", workbook_of_size(20'971'520));
  dir_.write("over.xlsx", workbook_of_size(20'971'521));
  EXPECT_TRUE(read("exact.xlsx").ok());
  auto over = read("over.xlsx");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "workbook exceeds 20 MB");
}

TEST_F(ReadXlsxTest, AFileThatGrowsAfterItsSizeWasTakenIsNotReadPastTheLimit) {
  dir_.write("grows.xlsx", workbook_of_size(20'971'520));
  FaultyFileOps ops;
  // The hook swaps in the longer file just before the open, so a size taken earlier was exactly
  // the limit and passed. The refusal has to come from a check made once the file is open.
  ops.before(FileOp::open_regular, [&](const std::string& path) {
    if (path.ends_with("grows.xlsx")) dir_.write("grows.xlsx", workbook_of_size(20'971'521));
  });
  ScopedFileOps scoped(ops);
  auto r = read("grows.xlsx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "workbook exceeds 20 MB");
}

// Paging through a sheet reads the file once: a later window is served
// from the kept workbook, until the file changes.
TEST_F(ReadXlsxTest, TheLastWorkbookIsKeptUntilItsFileChanges) {
  HandBook book;
  std::string rows;
  for (int r = 1; r <= 30; ++r) rows += row(r, number_cell("A" + std::to_string(r), "7"));
  book.sheets = {{"Data", rows}};
  const std::string bytes = book.zip();
  dir_.write("book.xlsx", bytes);
  // This first read fills the keeper. The hook that counts opens is installed only afterwards, so
  // the count starts from a workbook already kept.
  const std::string first = text_of(read("book.xlsx", "Data", 1, 10));
  FaultyFileOps ops;
  int opens = 0;
  ops.before(FileOp::open_regular, [&](const std::string&) { ++opens; });
  {
    ScopedFileOps scoped(ops);
    // The window is a different one from the first read, which shows that the whole workbook is
    // kept and not just the text of the last reply.
    auto again = read("book.xlsx", "Data", 21, 10);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(opens, 0);
    EXPECT_EQ(again->provenance[0].sha256, tools::sha256_hex(bytes));
    EXPECT_NE(text_of(again).find("21 7"), std::string::npos);
    EXPECT_EQ(text_of(read("book.xlsx", "Data", 1, 10)), first);
    EXPECT_EQ(opens, 0);
  }
  // A new version of the file, even one of the same size, is read afresh.
  HandBook changed = book;
  // The first match is the value in row 1, so A1 turns from 7 to 8 and the sheet's XML keeps its
  // length.
  changed.sheets[0].second.replace(changed.sheets[0].second.find(">7<"), 3, ">8<");
  dir_.write("book.xlsx", changed.zip());
  // Both writes may fall within one tick of the clock and leave equal times. The modification time
  // is therefore set to a fixed moment in 1970, which differs from the first write's, while the
  // access time is left alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "book.xlsx").c_str(), times, 0), 0);
  EXPECT_NE(text_of(read("book.xlsx", "Data", 1, 1)).find("1 8"), std::string::npos);
}

// Each read_xlsx tool (a turn's tools are made for that turn) keeps its
// own last workbook, and lets it go with the tool: a new turn reads the
// file again.
TEST_F(ReadXlsxTest, AToolKeepsItsWorkbookForItsOwnCallsOnly) {
  dir_.write("book.xlsx", golden_book().zip());
  const Json args{{"path", "book.xlsx"}, {"sheet", "Data"}, {"start_row", 2}, {"row_count", 1}};
  auto first_turn = make_read_xlsx_tool();
  // Loads the workbook into this tool before opens are counted.
  ASSERT_TRUE(first_turn->call(ctx_, args, {}).ok());
  FaultyFileOps ops;
  int opens = 0;
  ops.before(FileOp::open_regular, [&](const std::string&) { ++opens; });
  ScopedFileOps scoped(ops);
  auto again = first_turn->call(ctx_, args, {});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(opens, 0);
  // Destroying the tool drops its workbook with it, so the next tool has nothing to start from and
  // must open the file exactly once.
  first_turn.reset();
  auto next_turn = make_read_xlsx_tool();
  auto fresh = next_turn->call(ctx_, args, {});
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(opens, 1);
  // The reply is the same whether the workbook was kept or read again.
  EXPECT_EQ(fresh->content, again->content);
}

TEST_F(ReadXlsxTest, MacrosBombsAndBrokenPackages) {
  HandBook vba = golden_book();
  // The entry is spelled VBAProject.bin while the message says vbaProject.bin, so the check must
  // find the part whatever its letter case.
  vba.extra = {{"xl/VBAProject.bin", "x"}};
  dir_.write("vba.xlsx", vba.zip());
  // A deflate bomb: the sheet declares more than the whole budget.
  HandBook bomb = golden_book();
  bomb.sheets[1].second = std::string(200, ' ');
  auto files = bomb.files();
  for (auto& f : files) {
    // 104'857'601 is 100 * 1024 * 1024 + 1. The sheet's real content is tiny, so the refusal rests
    // on the declared size alone, without expanding anything near that much.
    if (f.name == "xl/worksheets/sheet2.xml") f.declared_expanded = 104'857'601;
  }
  dir_.write("bomb.xlsx", fileguard::testing::build_zip(files));
  dir_.write("junk.xlsx", "not a zip at all");
  HandBook broken = golden_book();
  // The golden book has no shared strings, so index 9 points at nothing.
  broken.sheets[0].second = "<row><c t=\"s\"><v>9</v></c></row>";
  dir_.write("broken.xlsx", broken.zip());
  HandBook no_workbook;
  auto bare = no_workbook.files();
  std::erase_if(bare, [](const auto& f) { return f.name == "xl/workbook.xml"; });
  dir_.write("bare.xlsx", fileguard::testing::build_zip(bare));
  HandBook dtd = golden_book();
  // A shared string is added so that the part has something in it. The DTD then goes in front of
  // the root element, the only place where XML allows one.
  dtd.shared = {"<t>x</t>"};
  auto dtd_files = dtd.files();
  for (auto& f : dtd_files) {
    if (f.name == "xl/sharedStrings.xml")
      f.data.insert(f.data.find("<sst"), "<!DOCTYPE sst [<!ENTITY e \"x\">]>");
  }
  dir_.write("dtd.xlsx", fileguard::testing::build_zip(dtd_files));
  const std::pair<const char*, const char*> cases[] = {
      {"vba.xlsx", "workbook contains a macro project (vbaProject.bin); macros are never accepted"},
      {"bomb.xlsx", "workbook expands beyond the safety limit"},
      {"bare.xlsx", "workbook does not parse as xlsx: the package has no workbook part"},
      {"dtd.xlsx",
       "workbook does not parse as xlsx: xl/sharedStrings.xml: the document has an XML part "
       "with a DTD, which can pull in outside files"},
  };
  for (const auto& [path, message] : cases) {
    auto r = read(path);
    ASSERT_FALSE(r.ok()) << path;
    // These messages are compared whole, unlike the partial matches used for paths, so changing a
    // word in the reader shows up here.
    EXPECT_EQ(r.error(), message) << path;
  }
  auto junk = read("junk.xlsx");
  ASSERT_FALSE(junk.ok());
  // For bytes that are no zip at all, only the presence of a message is checked, not its wording.
  EXPECT_FALSE(junk.error().empty());
  // A sheet that does not read fails the overview with the reader's sentence.
  auto bad = read("broken.xlsx");
  ASSERT_FALSE(bad.ok());
  // One unreadable sheet fails the whole overview, although the other sheet is fine.
  EXPECT_NE(bad.error().find("names shared string \"9\""), std::string::npos) << bad.error();
}

TEST_F(ReadXlsxTest, SheetNamesAndRowWindows) {
  HandBook book;
  std::string rows;
  // The data starts at row 3, which tells row numbers apart from positions. Each cell holds its
  // own row number, so the line for row 8 reads "8 8".
  for (int r = 3; r <= 14; ++r)
    rows += row(r, number_cell("A" + std::to_string(r), std::to_string(r)));
  book.sheets = {{"Data", rows}};
  dir_.write("book.xlsx", book.zip());
  auto no_sheet = [&](Json sheet) {
    auto r = read("book.xlsx", sheet);
    // A read that succeeds by mistake returns the word "read", which then fails the comparison
    // with the expected message.
    return r.ok() ? std::string("read") : r.error();
  };
  // Names must match exactly, in letter case and in blanks. An empty name is looked up like any
  // other; only null asks for the overview.
  EXPECT_EQ(no_sheet(""), "no sheet named ");
  EXPECT_EQ(no_sheet("data"), "no sheet named data");
  EXPECT_EQ(no_sheet(" Data"), "no sheet named  Data");

  // The row numbers shown for each window: (start_row, row_count) -> first and last.
  struct Window {
    Json start, count;
    std::string first_line, last_line;
  };
  // A start that is zero, negative, fractional or not a number falls back to the first row. A
  // count of 0 still gives one row, and a count past the end stops at row 14. Row numbers are
  // padded to the width of the last one shown: the window of rows 8 to 12 starts with " 8 8", but
  // the window of row 8 alone starts with "8 8".
  const Window windows[] = {
      {nullptr, nullptr, " 3 3", "14 14"},
      {0, nullptr, " 3 3", "14 14"},
      {1, nullptr, " 3 3", "14 14"},
      {-4, nullptr, " 3 3", "14 14"},
      {2.5, nullptr, " 3 3", "14 14"},
      {"8", nullptr, " 3 3", "14 14"},
      {8, 5, " 8 8", "12 12"},
      {8, 0, "8 8", "8 8"},
      {3, 500, " 3 3", "14 14"},
      {14, nullptr, "14 14", "14 14"},
  };
  for (const auto& w : windows) {
    const std::string text = text_of(read("book.xlsx", "Data", w.start, w.count));
    const auto lines = tools::split_lines(text);
    ASSERT_GE(lines.size(), 3u) << text;
    EXPECT_EQ(lines[0], "Sheet \"Data\" (12 rows total)") << w.start << " " << w.count;
    EXPECT_EQ(lines[2], w.first_line) << w.start << " " << w.count;
    EXPECT_EQ(lines.back(), w.last_line) << w.start << " " << w.count;
  }
  // Rows 8 to 12: the row numbers take two places, so the header starts with three blanks.
  EXPECT_EQ(text_of(read("book.xlsx", "Data", 8, 5)),
            "Sheet \"Data\" (12 rows total)\n   A \n 8 8\n 9 9\n10 10\n11 11\n12 12");
  EXPECT_EQ(text_of(read("book.xlsx", "Data", 15, nullptr)),
            "Sheet \"Data\" (12 rows total)\n(no rows in that range)");
  // 2^63 does not fit a signed 64-bit integer. If it wrapped to a negative number, it would act
  // like -4 above and show the sheet from its first row; it has to count as past the end.
  EXPECT_EQ(text_of(read("book.xlsx", "Data", uint64_t{1} << 63, nullptr)),
            "Sheet \"Data\" (12 rows total)\n(no rows in that range)");
  // The overview shows five rows and counts the rest.
  EXPECT_EQ(text_of(read("book.xlsx")),
            "Sheet \"Data\": 12 rows x 1 columns\n  A\n3 3\n4 4\n5 5\n6 6\n7 7\n"
            "\xE2\x80\xA6 7 more rows; call read_xlsx with sheet and start_row for more\n");
}

TEST_F(ReadXlsxTest, TwoHundredRowsAtMost) {
  HandBook book;
  std::string rows;
  for (int r = 1; r <= 250; ++r) rows += row(r, number_cell("A" + std::to_string(r), "1"));
  book.sheets = {{"Long", rows}};
  const auto lines = tools::split_lines(rows_text(book, "Long"));
  // 202 lines are the title, the column header and 200 rows, so the last 50 of the 250 are left
  // out.
  EXPECT_EQ(lines.size(), 202u);
  EXPECT_EQ(lines.back(), "200 1");
}

TEST_F(ReadXlsxTest, FortyColumnsAndClippedCells) {
  HandBook book;
  std::string cells;
  // The columns run from A to AS. The fortieth is AN, so AO must be missing from the header and
  // the note counts 45 - 40 = 5.
  for (uint32_t c = 0; c < 45; ++c)
    cells += number_cell(tools::column_label(c) + "1", std::to_string(c));
  book.sheets = {
      {"Wide",
       row(1, cells) +
           row(2, text_cell("A2", std::string(40, 'x')) +
                      "<c r=\"B2\"><f>CONCATENATE(\"abcdefghij\",\"klmnopqrstuvwxyz\")</f></c>")}};
  const std::string text = rows_text(book, "Wide");
  const auto lines = tools::split_lines(text);
  ASSERT_EQ(lines.size(), 5u) << text;
  EXPECT_TRUE(lines[1].find("AN") != std::string::npos && lines[1].find("AO") == std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[4], "\xE2\x80\xA6 5 more columns not shown");
  // A long entry keeps 31 characters and gets an ellipsis as its 32nd. For a formula the equals
  // sign counts too: the text from "=" up to "klmn" is 31 characters long.
  const std::string clipped_text = std::string(31, 'x') + "\xE2\x80\xA6";
  const std::string clipped_formula = "=CONCATENATE(\"abcdefghij\",\"klmn\xE2\x80\xA6";
  EXPECT_EQ(lines[3].rfind("2 " + clipped_text + " | " + clipped_formula, 0), 0u) << lines[3];
}

TEST_F(ReadXlsxTest, ValuesAsTheTableShowsThem) {
  HandBook book;
  // The cases refer to these formats by index: 1 is a date, 2 a date with a time, 3 a time of day,
  // 4 the elapsed hours of [h]:mm and 5 the custom mm:ss.
  book.styles = styles_with({{164, "[h]:mm"}, {165, "mm:ss"}}, {0, 14, 22, 20, 164, 165});
  struct Case {
    std::string cell;  // the <c> content after its reference
    std::string shown;
  };
  // The fraction of a serial is its part of a day: 0.04237268518518519 * 86400 is 3661 seconds, or
  // 01:01:01, with the seconds shown because they are not zero. 45292.99999 is 0.864 seconds short
  // of midnight and stays at 23:59 instead of rounding into the next day. In [h]:mm the 1.5 is 36
  // hours, while a time-of-day format drops the whole day and shows 12:00. A serial outside the
  // calendar becomes a sentence, clipped like any long entry.
  const Case cases[] = {
      {"><v>1234567.0</v>", "1234567"},
      {"><v>0.1</v>", "0.1"},
      {"><v>-0.0</v>", "0"},
      {"><v>1E20</v>", "100000000000000000000"},
      {"><v>2.5E-7</v>", "0.00000025"},
      {" s=\"1\"><v>45292</v>", "01/01/2024"},
      {" s=\"2\"><v>45292.5</v>", "01/01/2024 12:00"},
      {" s=\"1\"><v>1</v>", "01/01/1900"},
      {" s=\"1\"><v>59</v>", "28/02/1900"},
      {" s=\"1\"><v>60</v>", "28/02/1900"},
      {" s=\"1\"><v>61</v>", "01/03/1900"},
      {" s=\"2\"><v>45292.99999</v>", "01/01/2024 23:59"},
      // A time of day alone, and an elapsed time past a day.
      {" s=\"3\"><v>0.5</v>", "12:00"},
      {" s=\"3\"><v>0.04237268518518519</v>", "01:01:01"},
      {" s=\"5\"><v>0.0003472222222222222</v>", "00:00:30"},
      // A time-of-day format shows the time of day whatever the day.
      {" s=\"3\"><v>1.25</v>", "06:00"},
      {" s=\"3\"><v>1.5</v>", "12:00"},
      {" s=\"4\"><v>1.5</v>", "36:00"},
      {" s=\"4\"><v>-0.25</v>", "-06:00"},
      {" s=\"4\"><v>0</v>", "00:00"},
      {" s=\"1\"><v>1E300</v>", "date-time serial 1.000000000000\xE2\x80\xA6"},
      {" t=\"b\"><v>1</v>", "TRUE"},
      {" t=\"e\"><v>#GETTING_DATA</v>", "#DATA!"},
      {" t=\"d\"><v>2024-05-06</v>", "2024-05-06"},
      {"><f>SUM(A1:A3)</f><v>6</v>", "=SUM(A1:A3)"},
  };
  std::string rows;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case goes in right after the cell's reference, so it begins either with more attributes
    // or with the bracket that closes the tag.
    rows += row(static_cast<int>(i + 1),
                "<c r=\"A" + std::to_string(i + 1) + "\"" + cases[i].cell + "</c>");
  }
  book.sheets = {{"V", rows}};
  const auto lines = tools::split_lines(rows_text(book, "V"));
  ASSERT_EQ(lines.size(), std::size(cases) + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string line = lines[i + 2];
    // Takes off the row number: skip the blanks that pad it, find the blank after it and keep the
    // rest. For " 1 1234567" the number is at 1, the blank at 2, and the value starts at 3.
    line = line.substr(line.find(' ', line.find_first_not_of(' ')) + 1);
    EXPECT_EQ(line, cases[i].shown) << cases[i].cell;
  }
}

// Neighbouring cells never run together, a bar of a cell's own is not a
// separator, and a line break inside a cell keeps its row on one line.
TEST_F(ReadXlsxTest, CellsArePartedAndLineBreaksMarked) {
  HandBook book;
  // Style 1 is a time of day, so B2's 0.5208333333333334, which is 12.5 hours, shows as 12:30.
  book.styles = styles_with({}, {0, 20});
  book.sheets = {
      {"T", row(1, number_cell("A1", "10.25") + number_cell("B1", "3")) +
                row(2, number_cell("A2", "1E10") + number_cell("B2", "0.5208333333333334", 1)) +
                row(3, text_cell("A3", "a|b") + text_cell("B3", "two\nlines")) +
                row(4, text_cell("A4", "crlf\r\nend") + text_cell("C4", "x")) +
                row(5, text_cell("A5", "only"))}};
  // A line feed and a CRLF pair each become a single arrow mark, and a bar in the text gets a
  // backslash. Row 4 keeps an empty place for B because C has a value, while row 5 stops after A.
  // The literal is split before "end" because its "e" would otherwise be read as one more digit of
  // the hex escape.
  EXPECT_EQ(rows_text(book, "T"),
            "Sheet \"T\" (5 rows total)\n"
            "  A           | B         | C\n"
            "1 10.25       | 3\n"
            "2 10000000000 | 12:30\n"
            "3 a\\|b        | two\xE2\x86\xB5lines\n"
            "4 crlf\xE2\x86\xB5"
            "end    |           | x\n"
            "5 only");
}

TEST_F(ReadXlsxTest, FormulasWithoutResultsCountNoRowsInTheOverview) {
  HandBook book;
  // Neither formula has a stored result. The size in the title counts stored values only and so is
  // 0 by 0, yet the table still lists the row with both formulas.
  book.sheets = {{"F", row(1, "<c r=\"A1\"><f>SUM(B1:B3)</f></c><c r=\"B1\"><f>1+1</f></c>")}};
  EXPECT_EQ(rows_text(book, nullptr),
            "Sheet \"F\": 0 rows x 0 columns\n  A           | B   \n1 =SUM(B1:B3) | =1+1\n");
}

TEST_F(ReadXlsxTest, TheToolDescribesItself) {
  auto tool = make_read_xlsx_tool();
  const core::ToolSpec spec = tool->spec();
  EXPECT_EQ(spec.name, "read_xlsx");
  // All four arguments are required by the schema, so a caller with no wish for one passes null,
  // as the fixture's read does.
  EXPECT_EQ(spec.input_schema["required"], Json({"path", "sheet", "start_row", "row_count"}));
  EXPECT_EQ(spec.input_schema["additionalProperties"], false);
  EXPECT_EQ(spec.input_schema["properties"]["row_count"]["description"],
            "Rows to return, capped at 200.");
  EXPECT_EQ(tool->effect(), core::ToolEffect::read_only);
  EXPECT_FALSE(tool->overwrites(ctx_, Json::object()));
  dir_.write("book.xlsx", golden_book().zip());
  // The call itself is more lenient than the schema: it works with start_row and row_count left
  // out.
  auto through_call =
      tool->call(ctx_, Json{{"path", "book.xlsx"}, {"sheet", "Data"}}, CancellationToken());
  ASSERT_TRUE(through_call.ok()) << through_call.error();
}

}  // namespace
}  // namespace qm::xlsx
