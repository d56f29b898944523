/*
 * Checks the gates a workbook passes on its way in: the entry count, the ban on macro projects,
 * the expansion budget and the parse of its sheets, along with the clipping of output text.
 * Packages are built in memory from HandBook, either zipped directly or taken as a file list that
 * a test pads or alters before build_zip. Limits are tried on both sides, and refusals are
 * compared by message because callers see that text.
 */
#include "xlsx/package.h"

#include <gtest/gtest.h>

#include "hand_built.h"

namespace qm::xlsx {
namespace {

using xlsx::testing::HandBook;

// Counting starts from the files the one-sheet book already has, so the package ends up with
// exactly total entries, and the index keeps the padded names distinct. A total below the book's
// own count adds nothing.
std::string package_with_entries(size_t total) {
  HandBook book;
  book.sheets = {{"S", ""}};
  auto files = book.files();
  for (size_t i = files.size(); i < total; ++i) {
    fileguard::testing::ZipFile f;
    f.name = "xl/media/pad" + std::to_string(i) + ".bin";
    f.method = 0;
    files.push_back(f);
  }
  return fileguard::testing::build_zip(files);
}

// The limit is inclusive: 2000 entries pass and 2001 fail. Both entry points must enforce it with
// the same sentence; a call that wrongly succeeds gives an empty string, which fails the
// comparison.
TEST(WorkbookArchive, TwoThousandEntriesAndOneMore) {
  const std::string at_limit = package_with_entries(2000), over = package_with_entries(2001);
  EXPECT_TRUE(open_workbook_archive(at_limit).ok());
  EXPECT_TRUE(reject_vba_project(at_limit).ok());
  for (auto status :
       {open_workbook_archive(over).ok() ? std::string()
                                         : open_workbook_archive(over).error().message,
        reject_vba_project(over).ok() ? std::string() : reject_vba_project(over).error().message}) {
    EXPECT_EQ(status, "workbook has too many entries");
  }
  EXPECT_FALSE(open_workbook_archive("PK\x03\x04 broken").ok());
}

// The name is searched for anywhere in the path and in any letter case, so even a PNG or a
// directory containing it is refused. vba_project.bin passes because the underscore breaks the
// match. The content is a single x throughout, so only the name can decide.
TEST(MacroTest, AnyEntryNamingAMacroProjectIsRefused) {
  const std::pair<const char*, bool> names[] = {
      {"xl/vbaProject.bin", true},
      {"XL/VBAPROJECT.BIN", true},
      {"xl/media/myvbaprojectcopy.png", true},
      {"xl/vbaProject/", true},
      {"xl/vba_project.bin", false},
      {"xl/media/image1.png", false},
  };
  for (const auto& [name, refused] : names) {
    HandBook book;
    book.sheets = {{"S", ""}};
    book.extra = {{name, "x"}};
    auto status = reject_vba_project(book.zip());
    EXPECT_EQ(!status.ok(), refused) << name;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message,
                "workbook contains a macro project (vbaProject.bin); macros are never accepted");
    }
  }
}

TEST(ParseWorkbook, OpensReadsEverySheetAndNamesTheOneThatFails) {
  HandBook good;
  good.sheets = {{"One", "<row><c><v>1</v></c></row>"}, {"Two", ""}};
  EXPECT_TRUE(parse_workbook(good.zip()).ok());

  HandBook none;
  auto no_sheets = parse_workbook(none.zip());
  ASSERT_FALSE(no_sheets.ok());
  EXPECT_EQ(no_sheets.error().full_text(), "workbook has no sheets");

  HandBook bad = good;
  // The first sheet stays good, so the error has to name Two. The cell carries no r attribute, and
  // A1 in the message comes from its position as first cell of the first row.
  bad.sheets[1].second = "<row><c t=\"b\"><v>2</v></c></row>";
  auto failed = parse_workbook(bad.zip());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "sheet Two does not parse");
  EXPECT_NE(failed.error().full_text().find("cell A1 holds \"2\", which is not a boolean"),
            std::string::npos)
      << failed.error().full_text();

  auto junk = parse_workbook("not a zip");
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().message, "workbook does not parse as xlsx");
  EXPECT_FALSE(junk.error().causes.empty());
}

TEST(ExpansionBudget, DeclaredSizesInAllAreHeldTo100MiB) {
  // 104'857'600 is 100 * 1024 * 1024. The sum covers the other parts too: 4000 bytes less leaves
  // room for them, while the full amount in one entry already goes over.
  for (const auto& [declared, refused] : {std::pair<uint64_t, bool>{104'857'600 - 4000, false},
                                          {104'857'600, true},
                                          {UINT64_MAX / 2, true}}) {
    HandBook book;
    book.sheets = {{"S", ""}};
    auto files = book.files();
    // Only the declared size changes and the data stays tiny, so the refusal must rest on what the
    // archive claims.
    files.back().declared_expanded = declared;
    const std::string bytes = fileguard::testing::build_zip(files);
    auto archive = open_workbook_archive(bytes);
    if (!archive) continue;  // libzip itself may refuse an impossible size
    auto status = check_expansion_budget(**archive);
    EXPECT_EQ(!status.ok(), refused) << declared;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message, "workbook expands beyond the safety limit");
    }
  }
}

TEST(ClipOutputText, TenThousandCharactersNotBytes) {
  EXPECT_EQ(clip_output_text(std::string(10'000, 'a')), std::string(10'000, 'a'));
  EXPECT_EQ(clip_output_text(std::string(10'001, 'a')),
            std::string(10'000, 'a') + "\n\xE2\x80\xA6 (truncated)");
  std::string wide;
  // C3 A9 is one character in two bytes, so wide is 10'000 characters but 20'000 bytes and must
  // pass whole. One more character brings the marker, which is added on top of the 10'000 kept.
  for (int i = 0; i < 10'000; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(clip_output_text(wide), wide);
  EXPECT_EQ(clip_output_text(wide + "\xC3\xA9"), wide + "\n\xE2\x80\xA6 (truncated)");
  EXPECT_EQ(clip_output_text(""), "");
}

}  // namespace
}  // namespace qm::xlsx
