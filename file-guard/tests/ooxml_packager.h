// Builds small Office packages for tests: the content types, the package
// relationships and the main part of a Word document, a workbook or a
// presentation, with room to add or replace any part.
#pragma once

#include <map>
#include <random>
#include <string>
#include <vector>

#include "zip_writer.h"

namespace qm::fileguard::testing {

inline const char* kWordMain =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline const char* kSheetMain =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";
inline const char* kShowMain =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
// Put in front of the short relationship types that tests pass to relationships(), so that "image"
// becomes the full type URI.
inline const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// About `bytes` of business prose from a small vocabulary, the same for the
// same seed: large parts that compress as real text does.
inline std::string prose(size_t bytes, unsigned seed) {
  static const char* words[] = {"the",    "quarterly", "report",  "shows", "revenue", "growth",
                                "in",     "all",       "regions", "and",   "a",       "steady",
                                "margin", "over",      "last",    "year"};
  // The output of this engine for a given seed is fixed by the C++ standard, so the text is the
  // same on every platform. A library distribution in place of the plain remainders below would
  // lose that.
  std::mt19937 rng(seed);
  std::string s;
  // Whole words are added until the size is reached, so the result can run a few bytes over: the
  // longest step is "quarterly" and ". ", 11 bytes, which gives at most bytes + 10.
  while (s.size() < bytes) {
    // The 16 must equal the number of words in the table.
    s += words[rng() % 16];
    // On average one word in twelve ends a sentence. Each round draws twice from the generator,
    // first for the word and then for the separator, and changing that order changes the text for
    // every seed.
    s += rng() % 12 ? " " : ". ";
  }
  return s;
}

// An editable package that is turned into bytes only by zip(). Parts and declared types are held
// separately and are not kept in step, so a test can declare a type for a part that does not exist
// or add a part with no type. The content types part is not in the list; it is written from the
// two maps.
struct Package {
  std::vector<std::pair<std::string, std::string>> parts;  // name, content, in order
  std::map<std::string, std::string> overrides;            // "/name" -> type
  // Types by file extension, used for parts without an override. A part with another extension,
  // such as .bin or .png, has no type until a test adds one.
  std::map<std::string, std::string> defaults = {
      {"rels", "application/vnd.openxmlformats-package.relationships+xml"},
      {"xml", "application/xml"}};

  // Replaces the content in place, so the part keeps its position in the archive; a new name goes
  // to the end. Names are compared exactly, so two that differ only in case become two entries. No
  // type is declared here.
  void set(const std::string& name, const std::string& content) {
    for (auto& p : parts) {
      if (p.first == name) {
        p.second = content;
        return;
      }
    }
    parts.emplace_back(name, content);
  }
  // Leaves the override of the part alone, so a test that wants no trace of it must erase that
  // too. A name that is not present changes nothing.
  void remove(const std::string& name) {
    std::erase_if(parts, [&](const auto& p) { return p.first == name; });
  }

  // Names and types go into the attributes without escaping, so they must be free of quotes, "<"
  // and "&". The maps are sorted, so equal packages give equal XML whatever order the entries were
  // added in.
  std::string content_types() const {
    std::string s =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">";
    for (const auto& [ext, type] : defaults)
      s += "<Default Extension=\"" + ext + "\" ContentType=\"" + type + "\"/>";
    for (const auto& [name, type] : overrides)
      s += "<Override PartName=\"" + name + "\" ContentType=\"" + type + "\"/>";
    return s + "</Types>";
  }

  // The content types come first and the parts follow in list order, which the tests about archive
  // order rely on. The package itself is not changed, so it can be edited further and zipped
  // again.
  std::string zip() const {
    std::vector<ZipFile> files;
    ZipFile types;
    types.name = "[Content_Types].xml";
    types.data = content_types();
    files.push_back(types);
    for (const auto& [name, content] : parts) {
      ZipFile f;
      f.name = name;
      f.data = content;
      files.push_back(f);
    }
    return build_zip(files);
  }
};

// Each row is id, type, target and an optional mode, and needs at least the first three. An empty
// list gives a valid relationships part with no entries.
inline std::string relationships(const std::vector<std::vector<std::string>>& rels) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& r : rels) {
    // A colon marks a type that is already a full URI and is written as it stands; any other gets
    // the common prefix. "hyperlink" is thus completed, while a type that starts with "http:" is
    // not.
    s += "<Relationship Id=\"" + r[0] + "\" Type=\"" +
         (r[1].find(':') == std::string::npos ? kRelNs + r[1] : r[1]) + "\" Target=\"" + r[2] +
         "\"";
    if (r.size() > 3) s += " TargetMode=\"" + r[3] + "\"";
    s += "/>";
  }
  return s + "</Relationships>";
}

// The body is inserted as raw markup, so a test can place any element in it. Only the w and r
// prefixes are declared, and another prefix would have to bring its own declaration.
inline std::string word_body(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
         "relationships\"><w:body>" +
         body + "</w:body></w:document>";
}

// The text is not escaped, so it must be valid as XML character data. The space attribute keeps
// leading and trailing blanks significant.
inline std::string paragraph(const std::string& text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

// The smallest Word package the guard accepts: package relationships and one document part. The
// main part has no relationships part of its own, so tests that need one add it with set().
inline Package word_package(const std::string& body = paragraph("Hello")) {
  Package p;
  p.overrides["/word/document.xml"] = kWordMain;
  p.set("_rels/.rels", relationships({{"rId1", "officeDocument", "word/document.xml"}}));
  p.set("word/document.xml", word_body(body));
  return p;
}

inline std::string sheet_xml(const std::string& rows) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
         "<worksheet "
         "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>" +
         rows + "</sheetData></worksheet>";
}

// Builds a workbook that lists two sheets, of which only Sheet1 has a relationship and a part.
// Sheet2 refers to rId9, which stays unresolved unless a test supplies it. This lets a test tell
// the count of listed sheets from the sheets that can be read.
inline Package workbook_package(const std::string& rows,
                                const std::vector<std::string>& shared = {}) {
  Package p;
  p.overrides["/xl/workbook.xml"] = kSheetMain;
  p.overrides["/xl/worksheets/sheet1.xml"] =
      "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
  p.set("_rels/.rels", relationships({{"rId1", "officeDocument", "xl/workbook.xml"}}));
  p.set("xl/workbook.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
        "<sheet name=\"Sheet1\" sheetId=\"1\" r:id=\"rId1\"/><sheet name=\"Sheet2\" sheetId=\"2\" "
        "r:id=\"rId9\"/>"
        "</sheets></workbook>");
  std::vector<std::vector<std::string>> rels = {{"rId1", "worksheet", "worksheets/sheet1.xml"}};
  // With no shared strings the table is left out completely, with its type and its relationship,
  // and not written as an empty one.
  if (!shared.empty()) {
    p.overrides["/xl/sharedStrings.xml"] =
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";
    std::string sst =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
        "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">";
    // The position in the list is the index that cells of type "s" refer to, so the first string
    // answers to 0.
    for (const auto& s : shared) sst += "<si><t>" + s + "</t></si>";
    p.set("xl/sharedStrings.xml", sst + "</sst>");
    rels.push_back({"rId2", "sharedStrings", "sharedStrings.xml"});
  }
  p.set("xl/_rels/workbook.xml.rels", relationships(rels));
  p.set("xl/worksheets/sheet1.xml", sheet_xml(rows));
  return p;
}

// Makes one slide per text, in the given order; an empty list gives a presentation without slides.
inline Package presentation_package(const std::vector<std::string>& slide_texts) {
  Package p;
  p.overrides["/ppt/presentation.xml"] = kShowMain;
  p.set("_rels/.rels", relationships({{"rId1", "officeDocument", "ppt/presentation.xml"}}));
  std::string ids;
  std::vector<std::vector<std::string>> rels;
  for (size_t i = 0; i < slide_texts.size(); ++i) {
    std::string n = std::to_string(i + 1);
    // Slide ids start at 256, the lowest value the format allows. For the first slide this writes
    // id 256 and rId1, and the same number n links the list entry, the relationship and the part
    // name slide1.xml.
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    rels.push_back({"rId" + n, "slide", "slides/slide" + n + ".xml"});
    p.overrides["/ppt/slides/slide" + n + ".xml"] =
        "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";
    p.set("ppt/slides/slide" + n + ".xml",
          "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
          "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/"
          "main\"><p:cSld><p:spTree><p:sp><p:txBody>"
          "<a:p><a:r><a:t>" +
              slide_texts[i] + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>");
  }
  // Written after the loop because it needs the collected ids, so the slides lie before the main
  // part in the archive.
  p.set("ppt/presentation.xml",
        "<p:presentation xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships\"><p:sldIdLst>" +
            ids + "</p:sldIdLst></p:presentation>");
  p.set("ppt/_rels/presentation.xml.rels", relationships(rels));
  return p;
}

}  // namespace qm::fileguard::testing
