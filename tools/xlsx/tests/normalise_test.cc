/*
 * Checks the normaliser on small archives and chart parts built in memory. Archives from build_zip
 * go through normalise_core_dates, and entries_of reads the result back so that names, data,
 * methods and times can be compared one by one. The axis table calls normalise_chart_axes
 * directly, while the refusals and the part-name tests reach the chart rules through the
 * whole-archive call. The tests expect fixed core dates, uniform entry settings, axis positions
 * that suit the bar direction, and an error for content that cannot be read.
 */
#include "xlsx/normalise.h"

#include <gtest/gtest.h>

#include <ctime>

#include "hand_built.h"
#include "zip/zip_archive.h"

namespace qm::xlsx {
namespace {

using fileguard::testing::build_zip;
using fileguard::testing::ZipFile;

// Method 8 is deflate and 0 is stored, the ZIP format's own numbers. Tests pass 0 to show that the
// input's method does not carry over to the output.
ZipFile entry(std::string name, std::string data, uint16_t method = 8) {
  ZipFile f;
  f.name = std::move(name);
  f.data = std::move(data);
  f.method = method;
  return f;
}

// One entry as read back from an archive, with its data already expanded. mtime is optional
// because the reader may report none, and comparing it with stored_entry_time() then fails instead
// of reading a made-up time.
struct Entry {
  std::string name, data;
  uint16_t method;
  std::optional<std::time_t> mtime;
};

// An archive that does not open records a failure and gives an empty list, so callers assert the
// size before they index into it. An entry that cannot be read also records a failure but keeps
// its place with empty data, which leaves the later indexes right.
std::vector<Entry> entries_of(const std::string& bytes) {
  auto zip = zip::ZipReader::open(bytes, true);
  EXPECT_TRUE(zip.ok()) << (zip.ok() ? "" : zip.error());
  std::vector<Entry> out;
  if (!zip) return out;
  for (uint64_t i = 0; i < (*zip)->count(); ++i) {
    auto info = (*zip)->entry(i);
    auto data = (*zip)->read(i, info->size + 1);
    EXPECT_TRUE(data.ok());
    out.push_back({info->name, data.ok() ? *data : "", info->method, info->mtime});
  }
  return out;
}

// bar_dir goes inside barChart and the axes follow it as siblings in plotArea. The direction is
// therefore read before the axes whose positions depend on it.
std::string chart(const std::string& bar_dir, const std::string& axes) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<c:chartSpace "
         "xmlns:c=\"http://schemas.openxmlformats.org/"
         "drawingml/2006/chart\"><c:chart><c:plotArea><c:barChart>" +
         bar_dir + "</c:barChart>" + axes + "</c:plotArea></c:chart></c:chartSpace>";
}
// pos is the whole axPos element, not just its value, so a case can pass odd spacing, extra
// attributes, or nothing at all for an axis without a position.
std::string axis(const std::string& kind, const std::string& pos) {
  return "<c:" + kind + "><c:axId val=\"1\"/>" + pos + "<c:crosses val=\"autoZero\"/></c:" + kind +
         ">";
}

// Only the two dcterms dates that carry a full timestamp become 2000-01-01T00:00:00Z. The creator,
// the created element under another prefix, and the modified element written with spaces in its
// tags and a bare year must come through byte for byte.
TEST(Normalise, CoreDatesAndNothingElse) {
  const std::string core =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties xmlns:cp=\"cp\" "
      "xmlns:dcterms=\"d\" "
      "xmlns:xsi=\"x\"><dc:creator>Ann</dc:creator><dcterms:created "
      "xsi:type=\"dcterms:W3CDTF\">2024-03-01T10:00:00Z"
      "</dcterms:created><dcterms:modified "
      "xsi:type=\"dcterms:W3CDTF\">2024-05-06T07:08:09Z</dcterms:modified>"
      "<other:created>2024-01-01</other:created><dcterms:modified >2024</dcterms:modified "
      "></cp:coreProperties>";
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cp:coreProperties xmlns:cp=\"cp\" "
      "xmlns:dcterms=\"d\" "
      "xmlns:xsi=\"x\"><dc:creator>Ann</dc:creator><dcterms:created "
      "xsi:type=\"dcterms:W3CDTF\">2000-01-01T00:00:00Z"
      "</dcterms:created><dcterms:modified "
      "xsi:type=\"dcterms:W3CDTF\">2000-01-01T00:00:00Z</dcterms:modified>"
      "<other:created>2024-01-01</other:created><dcterms:modified >2024</dcterms:modified "
      "></cp:coreProperties>";
  // The two names differ only in the case of one letter, and both entries hold the same XML. A
  // match that ignored case would rewrite the second as well, which the last check would catch.
  const std::string input =
      build_zip({entry("docProps/core.xml", core), entry("DocProps/core.xml", core, 0)});
  auto out = normalise_core_dates(input);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  const auto entries = entries_of(*out);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, expected);
  EXPECT_EQ(entries[1].name, "DocProps/core.xml");
  EXPECT_EQ(entries[1].data, core);  // another letter case is not the properties part
}

// The input mixes stored and deflated entries, a directory and an image. The output must keep
// names, order and data, while the method and time become the same for the files whatever they
// were before.
TEST(Normalise, EveryEntryRebuiltWithTheSameSettingsInItsOrder) {
  const std::string input =
      build_zip({entry("[Content_Types].xml", "<Types/>", 0), entry("xl/", "", 0),
                 entry("xl/media/image1.png", std::string(300, 'p')),
                 entry("docProps/app.xml", "<Properties/>", 0)});
  auto out = normalise_core_dates(input);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  EXPECT_NE(*out, input);
  const auto entries = entries_of(*out);
  const std::vector<std::string> names = {"[Content_Types].xml", "xl/", "xl/media/image1.png",
                                          "docProps/app.xml"};
  ASSERT_EQ(entries.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].mtime, stored_entry_time()) << names[i];
    // Index 1 is the directory xl/, which has no data to compress, so its method is left open; its
    // name and time are still checked.
    if (i != 1) {
      EXPECT_EQ(entries[i].method, 8) << names[i];
    }
  }
  EXPECT_EQ(entries[2].data, std::string(300, 'p'));
  // The result is its own fixed point.
  auto again = normalise_core_dates(*out);
  // Normalising a second time must change no byte. Otherwise a workbook saved again without edits
  // would get a different hash.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *out);
}

// In a column chart the category axis lies at b or t and the value axis at l or r; a bar chart
// swaps the two pairs. A position from the wrong pair is replaced by b or l, whichever its axis
// allows. In the first case valAx at b becomes l, while catAx at t is already allowed and stays,
// rather than being reset to b.
TEST(Normalise, ChartAxes) {
  struct Case {
    std::string label, input, expected;  // expected "" when the input must come back unchanged
  };
  const std::string col = "<c:barDir val=\"col\"/>", bar = "<c:barDir val=\"bar\"/>";
  const Case cases[] = {
      {"column chart: value axis b becomes l, category t stays",
       chart(col, axis("catAx", "<c:axPos val=\"t\"/>") + axis("valAx", "<c:axPos val=\"b\"/>")),
       chart(col, axis("catAx", "<c:axPos val=\"t\"/>") + axis("valAx", "<c:axPos val=\"l\"/>"))},
      {"bar chart: category b becomes l, value l becomes b",
       chart(bar, axis("catAx", "<c:axPos val=\"b\"/>") + axis("valAx", "<c:axPos val=\"l\"/>")),
       chart(bar, axis("catAx", "<c:axPos val=\"l\"/>") + axis("valAx", "<c:axPos val=\"b\"/>"))},
      {"upper-case B, a word, no val; other attributes dropped",
       chart(col, axis("dateAx", "<c:axPos val=\"B\"/>") +
                      axis("valAx", "<c:axPos val=\"left\" x=\"1\"/>") +
                      axis("catAx", "<c:axPos></c:axPos>")),
       chart(col, axis("dateAx", "<c:axPos val=\"b\"/>") + axis("valAx", "<c:axPos val=\"l\"/>") +
                      axis("catAx", "<c:axPos val=\"b\"></c:axPos>"))},
      {"valid positions keep every byte",
       chart(bar, axis("catAx", "<c:axPos  val='r' />") + axis("valAx", "<c:axPos val=\"t\"/>")) +
           "<!-- x -->",
       ""},
      {"an axPos outside an axis is left alone", chart(col, "<c:axPos val=\"zz\"/>"), ""},
  };
  for (const auto& c : cases) {
    auto out = normalise_chart_axes("xl/charts/chart1.xml", c.input);
    ASSERT_TRUE(out.ok()) << c.label << ": " << out.error().full_text();
    // An empty expected value stands for the input itself, so these cases also prove that quotes,
    // double spaces and trailing comments survive when nothing needs mending.
    EXPECT_EQ(*out, c.expected.empty() ? c.input : c.expected) << c.label;
  }
}

// An axis without axPos is refused rather than given one, and a self-closed axis counts as such
// too. An unclosed valAx meets the end tag of plotArea and is not well-formed, whereas a lone <a>
// simply runs out of input and gets its own wording.
TEST(Normalise, ChartRefusals) {
  const std::string col = "<c:barDir val=\"col\"/>";
  const std::pair<std::string, std::string> cases[] = {
      {chart(col, axis("catAx", "")),
       "chart part XL/CHARTS/CHART1.XML has an axis <c:catAx> with no axPos element"},
      {chart(col, "<c:valAx/>"),
       "chart part XL/CHARTS/CHART1.XML has an axis <c:valAx> with no axPos element"},
      {chart(col, "<c:valAx>"), "is not well-formed"},
      {"<a><b></a>", "is not well-formed"},
      {"<a>", "ends inside an element"},
      {"<a>\xFF</a>", "XL/CHARTS/CHART1.XML is not UTF-8"},
  };
  for (const auto& [content, message] : cases) {
    // The upper-case name shows that chart parts are found whatever their letter case, and that
    // the message repeats the name as the archive spells it.
    auto out = normalise_core_dates(build_zip({entry("XL/CHARTS/CHART1.XML", content)}));
    ASSERT_FALSE(out.ok()) << content;
    EXPECT_NE(out.error().full_text().find(message), std::string::npos) << out.error().full_text();
  }
  auto core = normalise_core_dates(build_zip({entry("docProps/core.xml", "<a>\xC3</a>")}));
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error().message, "docProps/core.xml is not UTF-8");
  // The offset counts from zero: <a> fills bytes 0 to 2, and the lead byte C3 at 3 is followed by
  // < instead of a continuation byte. message holds the sentence alone; full_text() adds the
  // cause.
  EXPECT_EQ(core.error().full_text(), "docProps/core.xml is not UTF-8: invalid UTF-8 at byte 3");
}

TEST(Normalise, OnlyChartPartsAreChartParts) {
  // A value axis at b in a column chart would be moved to l, so changed data shows that an entry
  // was treated as a chart part and unchanged data that it was not.
  const std::string broken_axes =
      chart("<c:barDir val=\"col\"/>", axis("valAx", "<c:axPos val=\"b\"/>"));
  const std::string input = build_zip({entry("xl/charts/_rels/chart1.xml.rels", broken_axes),
                                       entry("xl/charts/style1.xml", "<cs:chartStyle/>"),
                                       entry("xl/chartsheets/sheet1.xml", broken_axes),
                                       entry("XL/CHARTS/CHART1.XML", broken_axes)});
  auto out = normalise_core_dates(input);
  ASSERT_TRUE(out.ok()) << out.error().full_text();
  const auto entries = entries_of(*out);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].data, broken_axes);
  EXPECT_EQ(entries[1].data, "<cs:chartStyle/>");
  EXPECT_EQ(entries[2].data, broken_axes);
  EXPECT_NE(entries[3].data, broken_axes);
}

TEST(Normalise, BrokenArchivesAreRefused) {
  EXPECT_FALSE(normalise_core_dates("not a zip").ok());
  ZipFile lying = entry("xl/worksheets/sheet1.xml", std::string(100, 'a'));
  // The declared checksum does not match the hundred bytes of data, so the archive opens as a ZIP
  // but its content cannot be trusted, and the call must fail.
  lying.declared_crc = 1234;
  EXPECT_FALSE(normalise_core_dates(build_zip({lying})).ok());
}

}  // namespace
}  // namespace qm::xlsx
