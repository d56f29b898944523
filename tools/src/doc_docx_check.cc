// The header-row marker and the package check. The check reads the bytes
// the way an office suite would meet them (archive, parts by exact name,
// XML event by event) rather than trusting the builder's model, so a fault
// of serialisation or of the marker pass is caught before anything is
// written.
#include <re2/re2.h>

#include <map>
#include <optional>
#include <set>

#include "file-guard/xml.h"
#include "tools/building_blocks_docx.h"
#include "tools/doc_docx.h"
#include "tools/text.h"
#include "zip/zip_archive.h"

namespace qm::tools {
namespace {

// Larger parts than this cannot come from a package within its 20 MiB.
constexpr uint64_t kPartLimit = 134'217'728;
constexpr std::string_view kDocument = "word/document.xml";
// Text that begins with a typed bullet, wherever it stands: a document
// with native lists has no reason to type one, and a typed one beside them
// reads as a list item Word does not know is one.
constexpr std::string_view kTypedBullet = ">\xE2\x80\xA2 ";
// The ZIP reader's (libzip's) text for an entry that is not there.
constexpr std::string_view kNoSuchEntry = "No such file";

// The entry `name` (compared exactly), whole, within `limit` bytes; a
// missing entry is the reader's not-found error.
TResult<std::string> read_entry(const zip::ZipReader& zip, std::string_view name, uint64_t limit) {
  const auto index = zip.find(name);
  if (!index) return Err(Error::plain(std::string(kNoSuchEntry)));
  auto content = zip.read(*index, limit);
  if (!content.ok()) return Err(Error::plain(std::move(content).error()));
  return std::move(*content);
}

// Where each table's header row still needs its repeat mark: before the
// first "</w:trPr>" of every table whose first row lacks one.
TResult<std::vector<size_t>> header_marks(std::string_view text) {
  if (!is_valid_utf8(text)) return Err(Error::plain("word/document.xml is not UTF-8 text"));
  std::vector<size_t> marks;
  size_t from = 0;
  while (true) {
    const size_t open = text.find("<w:tbl>", from);
    if (open == std::string::npos) break;
    const size_t close = text.find("</w:tbl>", open);
    if (close == std::string::npos)
      return Err(Error::plain("table XML is missing its closing tag"));
    const size_t end = close + std::string_view("</w:tbl>").size();
    const size_t row_props = text.find("</w:trPr>", open);
    if (row_props == std::string::npos || row_props >= end)
      return Err(Error::plain("table header row is missing row properties"));
    if (text.substr(open, row_props - open).find("<w:tblHeader") == std::string_view::npos)
      marks.push_back(row_props);
    from = end;
  }
  return marks;
}

// The text with the marks in, in one pass: inserting each into the whole
// text would move the rest of the body once per table.
std::string with_header_marks(std::string_view text, const std::vector<size_t>& marks) {
  constexpr std::string_view kMark = "<w:tblHeader />";
  std::string marked;
  marked.reserve(text.size() + marks.size() * kMark.size());
  size_t copied = 0;
  for (size_t at : marks) {
    marked.append(text.substr(copied, at - copied));
    marked += kMark;
    copied = at;
  }
  marked.append(text.substr(copied));
  return marked;
}

size_t count_of(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size()))
    ++n;
  return n;
}

// What the event walk of word/document.xml learns for the list check: the
// numbering instances the list items use.
struct BodyWalk {
  bool in_num_pr = false;
  std::set<std::string, std::less<>> list_num_ids;  // the instances list items use
};

TStatus walk_body(std::string_view document, BodyWalk& walk) {
  auto walked = fileguard::walk_xml_part(
      document, [&](const fileguard::PartEvent& e) -> fileguard::Checked<bool> {
        using Type = fileguard::PartEvent::Type;
        if (e.type == Type::start) {
          if (e.name == "w:numPr") walk.in_num_pr = true;
          if (e.name == "w:numId" && walk.in_num_pr) {
            if (auto id = fileguard::find_attribute_value(e, "val")) walk.list_num_ids.emplace(*id);
          }
        } else if (e.type == Type::end) {
          if (e.name == "numPr") walk.in_num_pr = false;
        }
        return true;
      });
  if (!walked) return Err(Error{walked.error().sentence, {}, 0, walked.error().cause});
  return {};
}

// What word/numbering.xml says of its instances: the abstract numbering
// each refers to, which restart level 0 at 1, and the format of each
// abstract numbering's level 0.
struct NumberingWalk {
  std::map<std::string, std::string, std::less<>> abstract_of;
  std::set<std::string, std::less<>> restarting;
  std::map<std::string, std::string, std::less<>> level0_format;
};

TResult<NumberingWalk> walk_numbering(std::string_view numbering) {
  NumberingWalk walk;
  std::optional<std::string> abstract, instance, override_level;
  bool level0 = false;
  auto walked = fileguard::walk_xml_part(
      numbering, [&](const fileguard::PartEvent& e) -> fileguard::Checked<bool> {
        using Type = fileguard::PartEvent::Type;
        const auto value = [&](std::string_view name) {
          auto v = fileguard::find_attribute_value(e, name);
          return v ? std::optional<std::string>(*v) : std::nullopt;
        };
        if (e.type == Type::end) {
          if (e.name == "abstractNum") abstract.reset();
          if (e.name == "lvl") level0 = false;
          if (e.name == "num") instance.reset();
          if (e.name == "lvlOverride") override_level.reset();
        } else if (e.type == Type::start) {
          if (e.name == "w:abstractNum") abstract = value("abstractNumId");
          if (e.name == "w:lvl" && abstract) level0 = value("ilvl") == "0";
          if (e.name == "w:numFmt" && level0 && !instance)
            walk.level0_format[*abstract] = value("val").value_or("");
          if (e.name == "w:num") instance = value("numId");
          if (e.name == "w:abstractNumId" && instance)
            walk.abstract_of[*instance] = value("val").value_or("");
          if (e.name == "w:lvlOverride" && instance) override_level = value("ilvl");
          if (e.name == "w:startOverride" && instance && override_level == "0" &&
              value("val") == "1")
            walk.restarting.insert(*instance);
        }
        return true;
      });
  if (!walked) return Err(Error{walked.error().sentence, {}, 0, walked.error().cause});
  return walk;
}

// Every numbered list item's instance restarts at 1, and there are as many
// such instances as numbered lists were asked for: lists sharing one would
// count on from each other.
TStatus check_numbered_lists(const zip::ZipReader& zip, const BodyWalk& body, size_t expected) {
  auto numbering = read_entry(zip, "word/numbering.xml", kPartLimit);
  if (!numbering) return Err(std::move(numbering).error());
  if (!is_valid_utf8(*numbering)) return Err(Error::plain("word/numbering.xml is not UTF-8 text"));
  auto walk = walk_numbering(*numbering);
  if (!walk) return Err(std::move(walk).error());
  size_t numbered = 0;
  bool all_restart = true;
  for (const std::string& id : body.list_num_ids) {
    const auto abstract = walk->abstract_of.find(id);
    if (abstract == walk->abstract_of.end()) continue;
    const auto format = walk->level0_format.find(abstract->second);
    if (format != walk->level0_format.end() && format->second == "bullet") continue;
    ++numbered;
    all_restart = all_restart && walk->restarting.contains(id);
  }
  if (numbered != expected || !all_restart)
    return Err(Error::plain("each numbered list must restart its numbering at 1"));
  return {};
}

std::set<std::string, std::less<>> defined_styles(std::string_view styles) {
  std::set<std::string, std::less<>> ids;
  re2::StringPiece input(styles.data(), styles.size());
  std::string id;
  while (re2::RE2::FindAndConsume(&input, style_id_pattern(), &id)) ids.insert(id);
  return ids;
}

TStatus check_styles(std::string_view document, std::string_view styles) {
  const auto ids = defined_styles(styles);
  for (const std::string_view used : paragraph_style_uses(document)) {
    if (!ids.contains(used))
      return Err(
          Error::plain("document references undefined paragraph style " + std::string(used)));
  }
  for (const char* house : {"Normal", "Title", "Subtitle", "Heading1", "Heading2", "Heading3",
                            "Heading4", "TableHeader", "TableBody"}) {
    if (!ids.contains(house))
      return Err(Error::plain(std::string("document style sheet is missing ") + house));
  }
  return {};
}

TStatus check_tables(std::string_view document, size_t expected) {
  const std::vector<std::string_view> tables = table_spans(document);
  if (tables.size() != expected)
    return Err(Error::plain("table count does not match the requested document"));
  const std::string width =
      "<w:tblW w:w=\"" + std::to_string(kDocxTableWidth) + "\" w:type=\"dxa\"";
  for (std::string_view table : tables) {
    for (std::string_view fragment :
         {std::string_view(width), std::string_view("<w:tblLayout w:type=\"fixed\""),
          std::string_view("<w:tblGrid><w:gridCol"), std::string_view("<w:tcW"),
          std::string_view("<w:cantSplit"), std::string_view("<w:tblHeader")}) {
      if (table.find(fragment) == std::string_view::npos)
        return Err(
            Error::plain("table is missing fixed geometry, cell widths, repeating headers, or row "
                         "pagination controls"));
    }
  }
  return {};
}

}  // namespace

TResult<std::string> finish_table_xml(std::string_view package) {
  auto zip = zip::ZipReader::open(package, false);
  if (!zip.ok()) return Err(Error::plain(std::move(zip).error()));
  // libzip opens empty bytes as an archive without entries; no package is.
  if ((*zip)->count() == 0) return Err(Error::plain("the ZIP archive holds no entries"));
  const auto index = (*zip)->find(kDocument);
  if (!index) return std::string(package);
  auto content = read_entry(**zip, kDocument, kPartLimit);
  if (!content) return Err(std::move(content).error());
  auto marks = header_marks(*content);
  if (!marks) return Err(std::move(marks).error());
  // Nothing to mark (no tables, or marked already): the package stands as
  // it is, without deflating the body a second time.
  if (marks->empty()) return std::string(package);
  const std::string marked = with_header_marks(*content, *marks);
  auto rewritten = zip::rewrite_zip(package, {{*index, marked}});
  if (!rewritten.ok()) return Err(Error::plain(std::move(rewritten).error()));
  return std::move(*rewritten);
}

TStatus mark_table_headers(DocxDocument& document) {
  for (DocxDocument::Part& part : document.parts) {
    if (part.name != kDocument) continue;
    auto marks = header_marks(part.xml);
    if (!marks) return Err(std::move(marks).error());
    if (!marks->empty()) part.xml = with_header_marks(part.xml, *marks);
  }
  return {};
}

TStatus validate_docx_package(std::string_view package, const DocxCounts& counts) {
  if (package.size() > kDocxPackageLimit) return Err(Error::plain("document exceeds 20 MB"));
  // As an outsider meets it: every local header against its central record.
  auto opened = zip::ZipReader::open(package, true);
  if (!opened.ok()) return Err(Error::plain(std::move(opened).error()));
  const zip::ZipReader& zip = **opened;
  for (std::string_view part : {std::string_view("[Content_Types].xml"), kDocument,
                                std::string_view("word/_rels/document.xml.rels")}) {
    if (!zip.find(part))
      return Err(
          Error::wrap("missing " + std::string(part), Error::plain(std::string(kNoSuchEntry))));
  }
  auto document = read_entry(zip, kDocument, kPartLimit);
  if (!document) return Err(std::move(document).error());
  if (!is_valid_utf8(*document)) return Err(Error::plain("word/document.xml is not UTF-8 text"));
  if (counts.blocks > 0 && document->find("<w:p") == std::string::npos &&
      document->find("<w:tbl") == std::string::npos)
    return Err(Error::plain("document body validation failed"));
  BodyWalk walk;
  if (auto walked = walk_body(*document, walk); !walked) return walked;

  auto styles = read_entry(zip, "word/styles.xml", kPartLimit);
  if (!styles) return Err(std::move(styles).error());
  if (!is_valid_utf8(*styles)) return Err(Error::plain("word/styles.xml is not UTF-8 text"));
  if (auto checked = check_styles(*document, *styles); !checked) return checked;

  if (counts.list_items > 0) {
    if (count_of(*document, "<w:numPr>") != counts.list_items)
      return Err(Error::plain("list items must use native Word numbering"));
    if (document->find(kTypedBullet) != std::string::npos)
      return Err(Error::plain("list items must not contain literal bullet prefixes"));
    if (auto lists = check_numbered_lists(zip, walk, counts.numbered_lists); !lists) return lists;
  }
  return check_tables(*document, counts.tables);
}

}  // namespace qm::tools
