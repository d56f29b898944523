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

// A paragraph holding one inline picture: the image of relationship `rel`.
inline std::string picture_paragraph(const std::string& rel) {
  return "<w:p><w:r><w:drawing><wp:inline><wp:docPr id=\"1\" "
         "name=\"n\"/><a:graphic><a:graphicData><pic:pic>"
         "<pic:blipFill><a:blip r:embed=\"" +
         rel +
         "\"/></pic:blipFill></pic:pic></a:graphicData></a:graphic>"
         "</wp:inline></w:drawing></w:r></w:p>";
}

inline const std::string kImageRelationship =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// One Relationship element; `extra` is more attributes, space first.
inline std::string relationship(const std::string& id, const std::string& target,
                                const std::string& extra = "",
                                const std::string& type = kImageRelationship) {
  return "<Relationship Id=\"" + id + "\" Type=\"" + type + "\" Target=\"" + target + "\"" + extra +
         "/>";
}

// A relationships part holding the given elements.
inline std::string relationships_part(const std::string& elements) {
  return "<?xml version=\"1.0\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         elements + "</Relationships>";
}

inline const std::string kMemoPng = std::string("\x89PNG\r\n\x1a\n", 8) + "px";

// The Word preview's test document: a paragraph with Bo's insertion
// "added" (c1) and Cy's deletion " gone" (c2), then a paragraph with the
// picture word/media/logo.png (kMemoPng, relationship rId1).
inline std::string memo_package() {
  return package_with(
      "<w:p><w:ins w:id=\"1\" w:author=\"Bo\"><w:r><w:t>added</w:t></w:r></w:ins>"
      "<w:del w:id=\"2\" w:author=\"Cy\"><w:r><w:delText> gone</w:delText></w:r></w:del></w:p>" +
          picture_paragraph("rId1"),
      {{"word/_rels/document.xml.rels", relationships_part(relationship("rId1", "media/logo.png"))},
       {"word/media/logo.png", kMemoPng}});
}

// A numbering part of one list (numId 1) whose level 0 starts at `start`
// in `format` with the pattern `text`.
inline std::string one_level_numbering(uint32_t start, const std::string& format,
                                       const std::string& text) {
  return "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\"><w:start w:val=\"" +
         std::to_string(start) + "\"/><w:numFmt w:val=\"" + format + "\"/><w:lvlText w:val=\"" +
         text +
         "\"/></w:lvl></w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId "
         "w:val=\"1\"/></w:num></w:numbering>";
}

// A paragraph of list 1 at level 0 holding `text`.
inline std::string list_paragraph(const std::string& text) {
  return "<w:p><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr></w:pPr>"
         "<w:r><w:t>" +
         text + "</w:t></w:r></w:p>";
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
