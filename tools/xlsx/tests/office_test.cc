// The office suite as the oracle for normalised workbooks: LibreOffice
// opens every normalised package and finds the same formulas computing the
// same values, the same charts with their series; every part is well-formed
// and the chart parts still validate against the ECMA-376 chart schema.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "test_dir.h"
#include "testing/office/office_suite.h"
#include "xlsx/normalise.h"
#include "zip/zip_archive.h"

namespace qm::xlsx {
namespace {

namespace office = qm::testing::office;

std::string fixture(const std::string& name) {
  return tools::testing::read_all(std::string(QM_XLSX_DATA) + "/" + name);
}

// The values of `attribute` in order: on every tag that starts with
// `element` ("<chart:series "), or anywhere when `element` is empty.
std::vector<std::string> values_of(const std::string& text, const std::string& element,
                                   const std::string& attribute) {
  std::vector<std::string> out;
  // The leading space and the closing =" make the name match whole: asking for office:value does
  // not pick up office:value-type.
  const std::string key = " " + attribute + "=\"";
  size_t at = 0;
  while (true) {
    // With no element given, to stays npos, so the test for an attribute beyond the tag's end can
    // never be true and the search runs through the whole text.
    size_t from = at, to = std::string::npos;
    if (!element.empty()) {
      from = text.find(element, at);
      if (from == std::string::npos) break;
      to = text.find('>', from);
    }
    const size_t found = text.find(key, from);
    if (found == std::string::npos) break;
    // The match belongs to something after this tag. Going on from the tag's end skips a tag that
    // lacks the attribute, without crediting it with a later one's value.
    if (found > to) {
      at = to;
      continue;
    }
    // The value is copied raw, so entities such as &quot; stay escaped. Searching resumes at the
    // closing quote, which yields at most one value per matching tag when an element is given.
    const size_t begin = found + key.size(), end = text.find('"', begin);
    out.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return out;
}

// Source and normalised copy are converted in the same batch and compared with each other, so most
// checks need no expected values of their own. Only the openpyxl workbook is also held to known
// results.
TEST(OfficeSuite, NormalisedWorkbooksComputeWhatTheirSourcesCompute) {
  tools::testing::TestDir dir;
  const std::vector<std::string> sources = {"budget.xlsx", "openpyxl_book.xlsx"};
  std::vector<std::string> inputs;
  std::map<std::string, std::string> normalised;
  for (const auto& name : sources) {
    const std::string bytes = fixture(name);
    auto out = normalise_core_dates(bytes);
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().full_text();
    normalised[name] = *out;
    dir.write("src-" + name, bytes);
    dir.write("norm-" + name, *out);
    // Source and normalised copy are added in pairs, and the lookups below rely on that order:
    // workbook i has its source at 2 * i and its normalised copy at 2 * i + 1.
    inputs.push_back(dir / ("src-" + name));
    inputs.push_back(dir / ("norm-" + name));
  }
  dir.mkdir("out");
  auto converted = office::convert_batch(inputs, "fods", dir / "out");
  ASSERT_TRUE(converted.ok()) << converted.error();
  for (size_t i = 0; i < sources.size(); ++i) {
    const std::string source = tools::testing::read_all((*converted)[2 * i]);
    const std::string norm = tools::testing::read_all((*converted)[2 * i + 1]);
    const auto formulas = values_of(norm, "", "table:formula");
    // Two empty lists would compare equal, so this guards against a conversion that lost the
    // formulas on both sides.
    EXPECT_FALSE(formulas.empty()) << sources[i];
    EXPECT_EQ(formulas, values_of(source, "", "table:formula")) << sources[i];
    EXPECT_EQ(values_of(norm, "", "office:value"), values_of(source, "", "office:value"))
        << sources[i];
    EXPECT_EQ(values_of(norm, "", "office:date-value"), values_of(source, "", "office:date-value"))
        << sources[i];
    EXPECT_EQ(values_of(norm, "<chart:chart ", "chart:class"),
              values_of(source, "<chart:chart ", "chart:class"))
        << sources[i];
    EXPECT_EQ(values_of(norm, "<chart:series ", "chart:values-cell-range-address"),
              values_of(source, "<chart:series ", "chart:values-cell-range-address"))
        << sources[i];
  }
  // What the script's formulas compute, recalculated by the suite.
  const std::string book = tools::testing::read_all((*converted)[3]);
  EXPECT_NE(
      book.find(
          "table:formula=\"of:=SUM([.B2:.B3])\" office:value-type=\"float\" office:value=\"17\""),
      std::string::npos);
  // The lookup takes the third column of A2:C3, so 3 here is the cell's value and not the column
  // number. A failed lookup would give the IFERROR fallback 0 instead.
  EXPECT_NE(
      book.find("table:formula=\"of:=IFERROR(VLOOKUP(&quot;South&quot;;[.A2:.C3];3;FALSE());0)\" "
                "office:value-type=\"float\" office:value=\"3\""),
      std::string::npos);
  EXPECT_NE(book.find("office:date-value=\"2024-01-01\""), std::string::npos);
  EXPECT_EQ(values_of(book, "<chart:chart ", "chart:class"),
            (std::vector<std::string>{"chart:bar", "chart:bar"}));
  EXPECT_EQ(values_of(book, "<chart:series ", "chart:values-cell-range-address").size(), 2u);

  // Every XML part well-formed; chart parts valid.
  for (const auto& [name, bytes] : normalised) {
    auto zip = zip::ZipReader::open(bytes, true);
    ASSERT_TRUE(zip.ok());
    for (uint64_t i = 0; i < (*zip)->count(); ++i) {
      auto info = (*zip)->entry(i);
      if (!info->name.ends_with(".xml") && !info->name.ends_with(".rels")) continue;
      const std::string path = dir / ("part-" + std::to_string(i) + ".xml");
      // Entry names contain slashes, so the part is written under its index instead. The second
      // workbook reuses the same file names, which is fine because a part is checked right after
      // it is written.
      dir.write("part-" + std::to_string(i) + ".xml", *(*zip)->read(i, info->size + 1));
      // --nonet keeps xmllint from fetching anything over the network, and --noout drops the
      // printed tree so that the output holds only its complaints.
      const auto lint = office::run_captured({"xmllint", "--nonet", "--noout", path});
      EXPECT_EQ(lint.status, 0) << name << " " << info->name << ": " << lint.output;
      // The prefix leaves out the relationship files under xl/charts/_rels and the style and
      // colour parts, which the chart schema does not describe.
      if (info->name.starts_with("xl/charts/chart")) {
        EXPECT_EQ(office::schema_errors(path, office::ooxml_schema_path("check-dml-chart.xsd")),
                  std::nullopt)
            << name << " " << info->name;
      }
    }
  }
}

}  // namespace
}  // namespace qm::xlsx
