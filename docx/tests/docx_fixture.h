// Small Word packages for the engine's tests: a body of hand-written
// WordprocessingML inside the standard root, plus whatever parts a test
// needs beside it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "docx/package.h"
#include "docx/parse.h"
#include "zip_maker.h"

namespace qm::docx::testing {

inline const std::string kDocOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
    "xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing\" "
    "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
    "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\"><w:body>";
inline const std::string kDocClose = "<w:sectPr/></w:body></w:document>";

inline std::string document_xml(const std::string& body) { return kDocOpen + body + kDocClose; }

// The parts every office suite needs to take the package for a Word
// document, the document, and the given parts after them.
inline std::string package_with(const std::string& body,
                                std::vector<std::pair<std::string, std::string>> parts = {}) {
  ZipMaker zip;
  zip.add("[Content_Types].xml",
          "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
          "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
          "<Default Extension=\"rels\" "
          "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
          "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
          "<Default Extension=\"bmp\" ContentType=\"image/bmp\"/>"
          "<Default Extension=\"png\" ContentType=\"image/png\"/>"
          "<Override PartName=\"/word/document.xml\" "
          "ContentType=\"application/"
          "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>");
  zip.add(
      "_rels/.rels",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" "
      "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
      "Target=\"word/document.xml\"/></Relationships>");
  zip.add("word/document.xml", document_xml(body));
  for (auto& [name, content] : parts) zip.add(std::move(name), std::move(content));
  return zip.bytes();
}

inline std::string document_of(const std::string& package) {
  auto opened = open_docx(package);
  return opened.ok() ? opened->document_xml : "";
}

inline ParsedDocument parsed_package(const std::string& package) {
  auto opened = open_docx(package);
  if (!opened.ok()) return {};
  auto parsed = parse_document(opened->document_xml);
  return parsed.ok() ? std::move(*parsed) : ParsedDocument{};
}

}  // namespace qm::docx::testing
