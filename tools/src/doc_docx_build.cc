// Writing WordprocessingML as text. No library on this platform models
// Word documents, and the parts are few and fixed, so each is written
// directly; the order of every element's children follows the schema's
// sequences (pPr: pStyle, keepNext, keepLines, widowControl, numPr,
// spacing, ind, jc, outlineLvl; rPr: rFonts, b, bCs, i, iCs, color, sz,
// szCs; tblPr: tblW, tblInd, tblBorders, tblLayout, tblCellMar; sectPr:
// footerReference, pgSz, pgMar).
#include <algorithm>
#include <string>

#include "tools/building_blocks_docx.h"
#include "tools/doc_docx.h"
#include "tools/text.h"
#include "zip/zip_writer.h"

namespace qm::tools {
namespace {

constexpr std::string_view kDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelTypes =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kCalibri =
    "<w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/>";

// Abstract numberings 2 (bullets) and 3 (numbers). Bullets use instance 2;
// each numbered list has an instance of its own from 3 on, restarting at 1:
// instances of one abstract numbering continue one count, so a second list
// on a shared instance would go on from where the first ended.
constexpr int kBulletNum = 2;
// The numbered list at position k, counted from 0, uses instance 3 + k, and numbering_xml declares
// the same range. Instances and abstract numberings have separate ids, so instance 4 still refers
// to abstract numbering 3.
constexpr int kNumberNum = 3;

// Both spellings count as numbered, and append_body treats any other style as bullets. The counts
// and the body share this test, so their ideas of a numbered list cannot drift apart.
bool numbered(std::string_view style) { return style == "number" || style == "numbered"; }

// The numbered lists that write paragraphs; at least the one instance 3.
size_t numbered_list_instances(const std::vector<Block>& blocks) {
  size_t n = 0;
  for (const Block& block : blocks) {
    const auto* list = std::get_if<doc::List>(&block);
    // Empty lists are left out because append_body skips them before taking an instance. Missing a
    // list that does write paragraphs would leave those paragraphs pointing at an undeclared
    // instance.
    if (list && numbered(list->style) && !list->items.empty()) ++n;
  }
  return std::max<size_t>(n, 1);
}

// The value goes in as it stands, without escaping, so it must hold no quote, ampersand or angle
// bracket. The leading space lets calls be chained straight after an element name.
std::string attr(std::string_view name, std::string_view value) {
  return " " + std::string(name) + "=\"" + std::string(value) + "\"";
}

// The body is built as one text, appended in place: a block-by-block
// build of temporaries copies every byte several times over.
void append_run(std::string& out, std::string_view text, bool bold = false, bool italic = false) {
  out += "<w:r>";
  // A plain run gets no rPr and takes its look from the paragraph's style. The bCs and iCs forms
  // carry the setting to complex scripts such as Arabic, which b and i alone do not reach.
  if (bold || italic) {
    out += "<w:rPr>";
    if (bold) out += "<w:b/><w:bCs/>";
    if (italic) out += "<w:i/><w:iCs/>";
    out += "</w:rPr>";
  }
  // Without the preserve setting, spaces at the ends of a text can be dropped, and the runs "Total
  // " and "due" would close up into one word.
  out += "<w:t xml:space=\"preserve\">";
  append_docx_text(out, text);
  out += "</w:t></w:r>";
}

// Paragraph properties in schema order.
struct ParagraphProps {
  // The style's id, not its display name: "Heading1" rather than "Heading 1". The package check
  // refuses an id that the style sheet does not define.
  std::string_view style;
  bool keep_next = false;
  bool keep_lines = false;
  bool widow_control = false;
  // A numbering instance declared by numbering_xml, set for list items only; when empty, no numPr
  // is written.
  std::optional<int> num_id;
};

// Opens a paragraph with its properties; the caller adds the runs and
// "</w:p>".
void open_paragraph(std::string& out, const ParagraphProps& p) {
  out += "<w:p><w:pPr><w:pStyle w:val=\"";
  out += p.style;
  out += "\"/>";
  if (p.keep_next) out += "<w:keepNext/>";
  if (p.keep_lines) out += "<w:keepLines/>";
  if (p.widow_control) out += "<w:widowControl/>";
  if (p.num_id) {
    // The package check counts this exact opening tag and expects one for each list item. Lists do
    // not nest here, so the level is fixed at 0.
    out += "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"";
    out += std::to_string(*p.num_id);
    out += "\"/></w:numPr>";
  }
  out += "</w:pPr>";
}

void append_text_paragraph(std::string& out, const ParagraphProps& p, std::string_view text) {
  open_paragraph(out, p);
  append_run(out, text);
  out += "</w:p>";
}

// Only a level 1 heading that is the very first block becomes the Title; the same heading at index
// 1 is a Heading1. Values outside 1 to 3, including 0, fall to Heading4, the deepest heading
// style.
std::string_view heading_style(size_t index, uint64_t level) {
  if (index == 0 && level == 1) return "Title";
  switch (level) {
    case 1:
      return "Heading1";
    case 2:
      return "Heading2";
    case 3:
      return "Heading3";
    default:
      return "Heading4";
  }
}

// Expects a non-empty header and rows of the header's length, which append_body has checked. The
// widths are worked out once from header and rows, then given to both the grid and the cells so
// that the two agree.
void append_table(std::string& out, const doc::Table& table) {
  const auto widths = docx_table_widths(table.header, table.rows);
  // header_marks searches for this opening tag literally, without attributes, and check_tables
  // looks for tblW with its attributes in this order. Another spelling could be equally valid XML
  // and still fail those passes.
  out += "<w:tbl><w:tblPr><w:tblW w:w=\"";
  out += std::to_string(kDocxTableWidth);
  out += "\" w:type=\"dxa\"/><w:tblInd w:w=\"120\" w:type=\"dxa\"/><w:tblBorders>";
  // Border widths are in eighths of a point, so 4 draws a half-point line; insideH and insideV are
  // the lines between rows and between columns.
  for (std::string_view side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    out += "<w:";
    out += side;
    out += " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"C7CDD4\"/>";
  }
  // The fixed layout makes Word keep the grid's widths instead of fitting the columns to their
  // contents.
  out +=
      "</w:tblBorders><w:tblLayout w:type=\"fixed\"/><w:tblCellMar><w:top w:w=\"80\" "
      "w:type=\"dxa\"/>"
      "<w:left w:w=\"120\" w:type=\"dxa\"/><w:bottom w:w=\"80\" w:type=\"dxa\"/>"
      "<w:right w:w=\"120\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr><w:tblGrid>";
  for (uint64_t w : widths) {
    out += "<w:gridCol w:w=\"";
    out += std::to_string(w);
    out += "\"/>";
  }
  out += "</w:tblGrid>";
  const auto row = [&](const std::vector<DocxCell>& cells) {
    // cantSplit keeps a row whole at a page break. The closing trPr tag is also where the header's
    // repeat mark is inserted later, so the header row cannot do without this element.
    out += "<w:tr><w:trPr><w:cantSplit/></w:trPr>";
    for (const DocxCell& cell : cells) append_docx_cell_xml(out, cell);
    out += "</w:tr>";
  };
  row(docx_header_cells(table.header, widths));
  for (const auto& cells : table.rows) row(docx_body_cells(cells, widths));
  out += "</w:tbl>";
}

// The page number is a complex field: begin, instruction, separate, stored result, end. The 1 is
// just the stored result, which Word replaces with the real number when it lays out the page.
std::string footer_xml() {
  return std::string(kDecl) + "<w:ftr" + attr("xmlns:w", kW) + attr("xmlns:r", kR) +
         "><w:p><w:pPr><w:pStyle w:val=\"Footer\"/><w:jc w:val=\"right\"/></w:pPr>" +
         "<w:r><w:t xml:space=\"preserve\">Page </w:t></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
         "<w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
         "<w:r><w:t>1</w:t></w:r>"
         "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r></w:p></w:ftr>";
}

// The id rIdFooter1 must match the relationship that document_rels_xml writes under the same flag,
// or the reference leads nowhere.
std::string section_xml(bool footer) {
  std::string xml = "<w:sectPr>";
  if (footer) xml += "<w:footerReference w:type=\"default\" r:id=\"rIdFooter1\"/>";
  // Sizes are in twentieths of a point, so 11906 by 16838 is upright A4. The side margins leave a
  // text column of 11906 - 2 * 1273 = 9360, or 6.5 inches.
  xml +=
      "<w:pgSz w:w=\"11906\" w:h=\"16838\"/>"
      "<w:pgMar w:top=\"1273\" w:right=\"1273\" w:bottom=\"1273\" w:left=\"1273\" w:header=\"709\" "
      "w:footer=\"709\" w:gutter=\"0\"/></w:sectPr>";
  return xml;
}

// Font sizes are in half-points (22 is 11 pt), spacing in twentieths of a point (120 is 6 pt) and
// automatic line height in 240ths of a line (264 is 1.1 lines).
std::string styles_xml() {
  std::string xml =
      std::string(kDecl) + "<w:styles" + attr("xmlns:w", kW) +
      "><w:docDefaults><w:rPrDefault><w:rPr>" + std::string(kCalibri) +
      "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr>"
      "<w:spacing w:before=\"0\" w:after=\"120\" w:line=\"264\" w:lineRule=\"auto\"/></w:pPr>"
      "</w:pPrDefault></w:docDefaults>"
      "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
      "w:val=\"Normal\"/>"
      "<w:qFormat/></w:style>";
  // The last three arguments are space before, space after and outline level. Outline levels count
  // from 0, so Heading1 passes 0, while nullopt keeps a style out of the outline. check_styles
  // requires the ids from Title to TableBody even when no paragraph uses them.
  xml += docx_paragraph_style("Title", "Title", 48, "0B2545", true, 0, 120, std::nullopt);
  xml += docx_paragraph_style("Subtitle", "Subtitle", 24, "5B6573", false, 0, 240, std::nullopt);
  xml += docx_paragraph_style("Heading1", "Heading 1", 32, "2E74B5", true, 320, 160, 0);
  xml += docx_paragraph_style("Heading2", "Heading 2", 26, "2E74B5", true, 240, 120, 1);
  xml += docx_paragraph_style("Heading3", "Heading 3", 24, "1F4D78", true, 160, 80, 2);
  xml += docx_paragraph_style("Heading4", "Heading 4", 22, "1F4D78", true, 120, 60, 3);
  xml +=
      docx_paragraph_style("TableHeader", "Table Header", 20, "0B2545", true, 0, 0, std::nullopt);
  xml += docx_paragraph_style("TableBody", "Table Body", 20, "1F2933", false, 0, 0, std::nullopt);
  xml += docx_paragraph_style("Footer", "Footer", 18, "6B7280", false, 0, 0, std::nullopt);
  xml += "</w:styles>";
  return xml;
}

// The schema wants every abstractNum before the first num. For two numbered lists the part holds
// abstract numberings 2 and 3, then instance 2 for bullets, then instances 3 and 4, both referring
// to abstract numbering 3.
std::string numbering_xml(size_t numbered_lists) {
  std::string xml = std::string(kDecl) + "<w:numbering" + attr("xmlns:w", kW) + ">";
  const auto abstract = [&](int id, std::string_view format, std::string_view text) {
    // The text starts 720 twentieths of a point in, half an inch, and the marker hangs 360 to its
    // left.
    xml += "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) +
           "\"><w:multiLevelType w:val=\"singleLevel\"/><w:lvl w:ilvl=\"0\"><w:start w:val=\"1\"/>"
           "<w:numFmt w:val=\"" +
           std::string(format) + "\"/><w:lvlText w:val=\"" + std::string(text) +
           "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:spacing w:after=\"160\" w:line=\"280\" "
           "w:lineRule=\"auto\"/>"
           "<w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr><w:rPr>" +
           std::string(kCalibri) + "</w:rPr></w:lvl></w:abstractNum>";
  };
  abstract(kBulletNum, "bullet", "\xE2\x80\xA2");
  // Word puts the level's current count in place of %1, which gives 1., 2., 3. and so on.
  abstract(kNumberNum, "decimal", "%1.");
  xml += "<w:num w:numId=\"" + std::to_string(kBulletNum) + "\"><w:abstractNumId w:val=\"" +
         std::to_string(kBulletNum) + "\"/></w:num>";
  for (size_t k = 0; k < numbered_lists; ++k) {
    // The startOverride on level 0 is what restarts the count, and check_numbered_lists refuses a
    // numbered instance in use without it.
    xml += "<w:num w:numId=\"" + std::to_string(kNumberNum + k) + "\"><w:abstractNumId w:val=\"" +
           std::to_string(kNumberNum) +
           "\"/><w:lvlOverride w:ilvl=\"0\"><w:startOverride w:val=\"1\"/></w:lvlOverride></w:num>";
  }
  xml += "</w:numbering>";
  return xml;
}

// Without a compatibilityMode setting Word opens the document in compatibility mode, with older
// layout rules.
std::string settings_xml() {
  return std::string(kDecl) + "<w:settings" + attr("xmlns:w", kW) +
         "><w:defaultTabStop w:val=\"720\"/><w:compat><w:compatSetting "
         "w:name=\"compatibilityMode\" "
         "w:uri=\"http://schemas.microsoft.com/office/word\" "
         "w:val=\"15\"/></w:compat></w:settings>";
}

// The type is the last segment alone, such as "styles". Targets resolve against the folder of the
// part that owns the relationships, which is why document_rels_xml writes styles.xml but
// package_rels_xml writes word/document.xml.
std::string relationship(std::string_view id, std::string_view type, std::string_view target) {
  return "<Relationship" + attr("Id", id) +
         attr("Type", std::string(kRelTypes) + std::string(type)) + attr("Target", target) + "/>";
}

// The xml default gives only a generic type, so each Word part needs an override with its own.
// Part names start with a slash here, unlike the entry names in compose_docx_document; a part
// added there needs its override here too.
std::string content_types_xml(bool footer) {
  constexpr std::string_view kMain =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  const auto override_part = [&](std::string_view part, std::string_view type) {
    return "<Override" + attr("PartName", part) +
           attr("ContentType", std::string(kMain) + std::string(type)) + "/>";
  };
  std::string xml = std::string(kDecl) +
                    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
                    "<Default Extension=\"rels\" "
                    "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
                    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  xml += override_part("/word/document.xml", "document.main+xml");
  xml += override_part("/word/styles.xml", "styles+xml");
  xml += override_part("/word/numbering.xml", "numbering+xml");
  xml += override_part("/word/settings.xml", "settings+xml");
  if (footer) xml += override_part("/word/footer1.xml", "footer+xml");
  xml += "</Types>";
  return xml;
}

std::string package_rels_xml() {
  return std::string(kDecl) +
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
         relationship("rId1", "officeDocument", "word/document.xml") + "</Relationships>";
}

std::string document_rels_xml(bool footer) {
  std::string xml =
      std::string(kDecl) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">" +
      relationship("rIdStyles", "styles", "styles.xml") +
      relationship("rIdNumbering", "numbering", "numbering.xml") +
      relationship("rIdSettings", "settings", "settings.xml");
  if (footer) xml += relationship("rIdFooter1", "footer", "footer1.xml");
  xml += "</Relationships>";
  return xml;
}

// A rough size of the body's XML, so the text is allocated once: about
// 200 bytes of markup per paragraph and 300 per cell around the texts.
size_t body_size_guess(const std::vector<Block>& blocks) {
  // A wrong guess costs memory or a reallocation, not correctness. A table of two columns and
  // three body rows counts 256 + 1024 + 8 * 320 = 3840 bytes before its texts.
  size_t size = 0;
  for (const Block& block : blocks) {
    size += 256;
    if (const auto* b = std::get_if<doc::Paragraph>(&block)) {
      for (const RunSpec& run : b->runs) size += 96 + run.text.size();
    } else if (const auto* b = std::get_if<doc::Table>(&block)) {
      size += 1024;
      for (const auto& cell : b->header) size += 320 + cell.size();
      for (const auto& row : b->rows)
        for (const auto& cell : row) size += 320 + cell.size();
    } else if (const auto* b = std::get_if<doc::List>(&block)) {
      for (const auto& item : b->items) size += 256 + item.size();
    } else if (const auto* b = std::get_if<doc::Signature>(&block)) {
      size += b->name.size() + b->title.size();
    } else {
      std::visit(
          [&](const auto& b) {
            // The requires test lets one lambda serve the remaining block types: one without a
            // text member adds nothing beyond its 256.
            if constexpr (requires { b.text; }) size += b.text.size();
          },
          block);
    }
  }
  return size;
}

// Appends the body's blocks to `out`.
Result<void, std::string> append_body(std::string& out, const std::vector<Block>& blocks) {
  // Advances once per non-empty numbered list, in document order. The lists numbered, empty
  // numbered, bullet, numbered get 3, none, 2 and 4; numbered_list_instances returns 2 for them,
  // so instances 3 and 4 are both declared.
  int next_numbered = kNumberNum;
  for (size_t index = 0; index < blocks.size(); ++index) {
    const Block& block = blocks[index];
    if (const auto* b = std::get_if<doc::Title>(&block)) {
      // The two flags are keep_next and keep_lines: a title or heading stays in one piece and on
      // the page of what follows it.
      append_text_paragraph(out, {"Title", true, true}, b->text);
    } else if (const auto* b = std::get_if<doc::Subtitle>(&block)) {
      append_text_paragraph(out, {"Subtitle", true, true}, b->text);
    } else if (const auto* b = std::get_if<doc::Heading>(&block)) {
      append_text_paragraph(out, {heading_style(index, b->level), true, true}, b->text);
    } else if (const auto* b = std::get_if<doc::Paragraph>(&block)) {
      open_paragraph(out, {"Normal", false, true, true});
      for (const RunSpec& run : b->runs) append_run(out, run.text, run.bold, run.italic);
      out += "</w:p>";
    } else if (const auto* b = std::get_if<doc::Table>(&block)) {
      // Both shape checks come before any of this table is written. On an error `out` still holds
      // the earlier blocks, and compose_docx_document drops the whole text. A header without body
      // rows is accepted.
      if (b->header.empty())
        return Err(std::string("table header must contain at least one column"));
      for (const auto& row : b->rows) {
        if (row.size() != b->header.size())
          return Err(std::string("table rows must contain the same number of cells as the header"));
      }
      append_table(out, *b);
    } else if (const auto* b = std::get_if<doc::List>(&block)) {
      if (b->items.empty()) continue;
      const int num = numbered(b->style) ? next_numbered++ : kBulletNum;
      for (const std::string& item : b->items)
        append_text_paragraph(out, {"Normal", false, true, false, num}, item);
    } else if (std::holds_alternative<doc::PageBreak>(block)) {
      out += "<w:p><w:r><w:br w:type=\"page\"/></w:r></w:p>";
    } else if (const auto* b = std::get_if<doc::Signature>(&block)) {
      open_paragraph(out, {"Normal", false, true});
      // Line breaks inside one paragraph let keep_lines hold name and title together on a page.
      // The first break leaves an empty line above the name.
      out += "<w:r><w:br/><w:t xml:space=\"preserve\">";
      append_docx_text(out, b->name);
      out += "</w:t><w:br/><w:t xml:space=\"preserve\">";
      append_docx_text(out, b->title);
      out += "</w:t></w:r></w:p>";
    }
  }
  return {};
}

bool storable_in_xml(uint32_t c) {
  // XML 1.0 allows only these three characters below 0x20, so 0x0B is refused and a tab is kept.
  // Surrogates need no test, since the caller decodes only valid UTF-8, which cannot contain them.
  if (c < 0x20) return c == '\t' || c == '\n' || c == '\r';
  return c != 0xFFFE && c != 0xFFFF;
}

bool text_storable(std::string_view text) {
  if (!is_valid_utf8(text)) return true;  // the package check names bad UTF-8 itself
  // The loop has no step of its own because utf8_next moves pos past the character it returns.
  for (size_t pos = 0; pos < text.size();) {
    if (!storable_in_xml(utf8_next(text, pos))) return false;
  }
  return true;
}

}  // namespace

// The numbers come from the blocks rather than the XML, so validate_docx_package can hold the
// finished package against what was asked for. numbered_lists can be 0, whereas
// numbered_list_instances never goes below 1.
DocxCounts docx_counts(const std::vector<Block>& blocks) {
  DocxCounts counts;
  counts.blocks = blocks.size();
  for (const Block& block : blocks) {
    if (const auto* list = std::get_if<doc::List>(&block)) {
      counts.list_items += list->items.size();
      if (numbered(list->style) && !list->items.empty()) ++counts.numbered_lists;
    }
    if (std::holds_alternative<doc::Table>(block)) ++counts.tables;
  }
  return counts;
}

// Returns nullopt when no text has a fault; the walk ends after the first block that has one. A
// block type without a branch here passes unexamined, so a new type that carries text needs its
// own.
std::optional<std::string> docx_text_fault(const std::vector<Block>& blocks) {
  bool ok = true;
  const auto check = [&](const std::string& text) { ok = ok && text_storable(text); };
  for (const Block& block : blocks) {
    std::visit(
        [&](const auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, doc::Title> || std::is_same_v<B, doc::Subtitle> ||
                        std::is_same_v<B, doc::Heading>) {
            check(b.text);
          } else if constexpr (std::is_same_v<B, doc::Paragraph>) {
            for (const RunSpec& run : b.runs) check(run.text);
          } else if constexpr (std::is_same_v<B, doc::Table>) {
            for (const auto& cell : b.header) check(cell);
            for (const auto& row : b.rows)
              for (const auto& cell : row) check(cell);
          } else if constexpr (std::is_same_v<B, doc::List>) {
            for (const auto& item : b.items) check(item);
          } else if constexpr (std::is_same_v<B, doc::Signature>) {
            check(b.name);
            check(b.title);
          }
        },
        block);
    if (!ok) return std::string("the document text has a control character Word cannot store");
  }
  return std::nullopt;
}

std::string docx_paragraph_style(std::string_view id, std::string_view name, unsigned size,
                                 std::string_view colour, bool bold, unsigned before,
                                 unsigned after, std::optional<unsigned> outline_level) {
  std::string xml =
      "<w:style w:type=\"paragraph\" w:styleId=\"" + std::string(id) + "\"><w:name w:val=\"" +
      std::string(name) +
      "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:qFormat/><w:pPr>";
  // This tests for presence, not value: Heading1's level 0 counts as a level. The paragraph
  // properties are split around spacing because the schema puts keepNext and keepLines before it
  // and outlineLvl after it.
  if (outline_level) xml += "<w:keepNext/><w:keepLines/>";
  xml += "<w:spacing w:before=\"" + std::to_string(before) + "\" w:after=\"" +
         std::to_string(after) + "\" w:line=\"264\" w:lineRule=\"auto\"/>";
  if (outline_level) xml += "<w:outlineLvl w:val=\"" + std::to_string(*outline_level) + "\"/>";
  xml += "</w:pPr><w:rPr>" + std::string(kCalibri);
  if (bold) xml += "<w:b/><w:bCs/>";
  const std::string sz = std::to_string(size);
  xml += "<w:color w:val=\"" + std::string(colour) + "\"/><w:sz w:val=\"" + sz +
         "\"/><w:szCs w:val=\"" + sz + "\"/></w:rPr></w:style>";
  return xml;
}

Result<DocxDocument, std::string> compose_docx_document(const std::vector<Block>& blocks) {
  // Eleven blocks give no footer, twelve do, with empty lists counted too. The one flag steers the
  // section reference, the content type, the relationship and the part itself, and all four must
  // agree.
  const bool footer = blocks.size() >= 12;
  std::string document;
  document.reserve(body_size_guess(blocks) + 1024);
  document += kDecl;
  document += "<w:document";
  document += attr("xmlns:w", kW);
  document += attr("xmlns:r", kR);
  document += "><w:body>";
  if (auto body = append_body(document, blocks); !body) return Err(std::move(body).error());
  document += section_xml(footer);
  document += "</w:body></w:document>";
  DocxDocument out;
  out.parts.push_back({"[Content_Types].xml", content_types_xml(footer)});
  out.parts.push_back({"_rels/.rels", package_rels_xml()});
  out.parts.push_back({"word/document.xml", std::move(document)});
  out.parts.push_back({"word/_rels/document.xml.rels", document_rels_xml(footer)});
  out.parts.push_back({"word/styles.xml", styles_xml()});
  out.parts.push_back({"word/numbering.xml", numbering_xml(numbered_list_instances(blocks))});
  out.parts.push_back({"word/settings.xml", settings_xml()});
  if (footer) out.parts.push_back({"word/footer1.xml", footer_xml()});
  return out;
}

TResult<std::string> pack_docx(const DocxDocument& document) {
  // The temporary copy selects the rvalue overload and leaves the caller's document intact;
  // passing `document` itself would call this function again without end.
  return pack_docx(DocxDocument(document));
}

TResult<std::string> pack_docx(DocxDocument&& document) {
  zip::ZipWriter zip;  // every entry at 1980-01-01 00:00:00: the bytes depend on the parts alone
  // The XML is handed over by move, so the caller must not rely on the parts' texts afterwards,
  // even when an entry fails midway.
  for (auto& part : document.parts) {
    if (auto added = zip.add_file(part.name, std::move(part.xml)); !added)
      return Err(Error::plain(added.error()));
  }
  auto bytes = zip.finish();
  if (!bytes) return Err(Error::plain(bytes.error()));
  return std::move(*bytes);
}

}  // namespace qm::tools
