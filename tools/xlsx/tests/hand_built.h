// Small workbook packages built by hand in the tests, for what producers
// rarely write: 1904 dates, inline and rich strings, every error, rows
// without numbers, far-apart cells. Each sheet is given as the XML inside
// its <sheetData>.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zip_writer.h"

namespace qm::xlsx::testing {

inline const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves twice: as the namespace bound to the r: prefix, and as the stem of relationship types,
// which add an ending such as /worksheet.
inline const char* kRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Every string is pasted into the XML as it stands, with no escaping, so a caller must escape what
// should read as text and can also plant markup that is broken on purpose.
struct HandBook {
  std::vector<std::pair<std::string, std::string>> sheets;  // name, sheetData content
  // A cell with t="s" names an entry by its position from 0, so <v>1</v> means the second one.
  std::vector<std::string> shared;                          // each <si> content
  std::string styles;                                       // whole styles part, or "" for none
  bool date1904 = false;
  // These go in last and get neither a content type nor a relationship of their own; add those
  // through overrides, workbook_rels or sheet1_rels when a test needs them.
  std::vector<std::pair<std::string, std::string>> extra;  // more entries, name and bytes
  // The type is the full URI, and the target is relative to xl/, where the workbook part lies.
  std::vector<std::pair<std::string, std::string>>
      workbook_rels;                                           // more relationships: type, target
  // The part is named without its leading slash, which files() puts in front.
  std::vector<std::pair<std::string, std::string>> overrides;  // more content types: part, type
  std::string sheet1_rels;    // <Relationship> elements of the first sheet, or "" for none
  std::string workbook_tail;  // elements of the workbook part after <sheets> (an extLst)

  std::string sheet_part(const std::string& data) const {
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
               "xmlns=\"") +
           kMainNs + "\" xmlns:r=\"" + kRelsNs + "\"><sheetData>" + data +
           "</sheetData></worksheet>";
  }

  // Returns the entries before they are zipped, so that a test can rename one, change its bytes or
  // declare a false size or CRC-32 first. The order is fixed: content types, package
  // relationships, workbook, its relationships, sheets, then the optional parts and the extras.
  std::vector<fileguard::testing::ZipFile> files() const {
    std::vector<fileguard::testing::ZipFile> out;
    auto add = [&](std::string name, std::string data) {
      fileguard::testing::ZipFile f;
      f.name = std::move(name);
      f.data = std::move(data);
      out.push_back(std::move(f));
    };
    // Shared strings and styles get no Override below, so they fall under the xml Default unless
    // the test lists them in overrides.
    std::string types =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" "
        "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" "
        "ContentType=\"application/"
        "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
    for (size_t i = 0; i < sheets.size(); ++i) {
      types += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i + 1) +
               ".xml\" "
               "ContentType=\"application/"
               "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
    }
    for (const auto& [part, type] : overrides) {
      types += "<Override PartName=\"/" + part + "\" ContentType=\"" + type + "\"/>";
    }
    add("[Content_Types].xml", types + "</Types>");
    add("_rels/.rels",
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                    "<Relationship Id=\"rId1\" Type=\"") +
            kRelsNs + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    std::string workbook =
        std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><workbook xmlns=\"") + kMainNs +
        "\" xmlns:r=\"" + kRelsNs + "\">" +
        (date1904 ? "<workbookPr date1904=\"1\"/>" : "<workbookPr/>") + "<sheets>";
    std::string rels =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    // One number ties the three places together: the second sheet gets sheetId 2 and r:id rId2,
    // and the relationship rId2 points at worksheets/sheet2.xml. The part names written further
    // down must count the same way.
    for (size_t i = 0; i < sheets.size(); ++i) {
      const std::string n = std::to_string(i + 1);
      workbook +=
          "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
      rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + kRelsNs +
              "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    }
    // The ids rIdS, rIdT and rIdX0 onwards cannot clash with the numbered ids of the sheets. Each
    // relationship here has the same condition as the part it names, so neither is written without
    // the other.
    if (!shared.empty()) {
      rels += std::string("<Relationship Id=\"rIdS\" Type=\"") + kRelsNs +
              "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
    }
    if (!styles.empty()) {
      rels += std::string("<Relationship Id=\"rIdT\" Type=\"") + kRelsNs +
              "/styles\" Target=\"styles.xml\"/>";
    }
    for (size_t i = 0; i < workbook_rels.size(); ++i) {
      rels += "<Relationship Id=\"rIdX" + std::to_string(i) + "\" Type=\"" +
              workbook_rels[i].first + "\" Target=\"" + workbook_rels[i].second + "\"/>";
    }
    add("xl/workbook.xml", workbook + "</sheets>" + workbook_tail + "</workbook>");
    add("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
    for (size_t i = 0; i < sheets.size(); ++i) {
      add("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", sheet_part(sheets[i].second));
    }
    // A part's relationships lie in a _rels folder beside it, under its own name plus .rels, so
    // targets given here are relative to xl/worksheets/.
    if (!sheet1_rels.empty()) {
      add("xl/worksheets/_rels/sheet1.xml.rels",
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
          "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
              sheet1_rels + "</Relationships>");
    }
    if (!shared.empty()) {
      std::string sst =
          std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + kMainNs + "\">";
      for (const auto& si : shared) sst += "<si>" + si + "</si>";
      add("xl/sharedStrings.xml", sst + "</sst>");
    }
    if (!styles.empty()) add("xl/styles.xml", styles);
    // Names are not compared with those already added, so an extra that repeats one becomes a
    // second entry of that name.
    for (const auto& [name, bytes] : extra) add(name, bytes);
    return out;
  }

  std::string zip() const { return fileguard::testing::build_zip(files()); }
};

// A styles part whose cell formats are, in order, the given number format
// ids; custom formats (id, code) are declared first.
inline std::string styles_with(const std::vector<std::pair<int, std::string>>& custom,
                               const std::vector<int>& xfs) {
  std::string s = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><styleSheet xmlns=\"") +
                  kMainNs + "\">";
  // With no custom formats the whole numFmts element is left out, not written with a count of 0.
  if (!custom.empty()) {
    s += "<numFmts count=\"" + std::to_string(custom.size()) + "\">";
    for (const auto& [id, code] : custom) {
      s += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + code + "\"/>";
    }
    s += "</numFmts>";
  }
  // The single cellStyleXfs entry is what the xfId="0" of each cell format below refers to.
  s += "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\"/></cellStyleXfs><cellXfs count=\"" +
       std::to_string(xfs.size()) + "\">";
  // A cell picks its format by position, not by number format id: with xfs {0, 14}, a cell with
  // s="1" gets format 14.
  for (int id : xfs) s += "<xf numFmtId=\"" + std::to_string(id) + "\" xfId=\"0\"/>";
  return s + "</cellXfs></styleSheet>";
}

}  // namespace qm::xlsx::testing
