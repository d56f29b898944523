// Run properties and pictures are read from the document text itself; only
// what the run says directly counts (no style is resolved), and a fragment
// that does not read keeps what was read before the fault.
#include "docx/view.h"

#include <algorithm>

#include "file-guard/xml.h"

namespace qm::docx {
namespace {

using fileguard::XmlAttributeLookup;
using fileguard::XmlStep;
using fileguard::XmlToken;
using fileguard::XmlTokenizer;

// Every lookup status other than found gives nothing, so callers treat a missing attribute and a
// failed lookup alike.
std::optional<std::string> found(const XmlToken& tag, std::string_view name) {
  XmlAttributeLookup a = fileguard::find_xml_attribute(tag, name);
  if (a.status != XmlAttributeLookup::Status::found) return std::nullopt;
  return std::move(a.value);
}

struct Formatting {
  bool bold = false, italic = false, underline = false;
};

// Expects the properties element itself as the outermost tag, so its direct children sit at depth
// 1. Deeper elements do not count: a w:b in the old properties kept under w:rPrChange is at depth
// 3 and leaves the run's own formatting alone.
Formatting read_formatting(std::string_view props) {
  Formatting f;
  XmlTokenizer tokens(props);
  XmlToken t;
  int depth = 0;
  while (tokens.next(t) == XmlStep::token) {
    if (t.kind == XmlToken::Kind::end_tag) {
      --depth;
      continue;
    }
    if (t.kind != XmlToken::Kind::start_tag && t.kind != XmlToken::Kind::empty_tag) continue;
    if (depth == 1 && (t.name == "w:b" || t.name == "w:i" || t.name == "w:u")) {
      auto val = found(t, "w:val");
      // Presence alone turns a property on and only these four values turn it off: <w:b/> and <w:u
      // w:val="single"/> are on, <w:b w:val="0"/> and <w:u w:val="none"/> are off. If an element
      // is repeated, the last one decides.
      const bool on = !(val && (*val == "0" || *val == "off" || *val == "none" || *val == "false"));
      (t.name == "w:b" ? f.bold : t.name == "w:i" ? f.italic : f.underline) = on;
    }
    // An empty tag has no end tag to take the depth down again, so only start tags raise it.
    if (t.kind == XmlToken::Kind::start_tag) ++depth;
  }
  return f;
}

// Compares the raw opening characters without tokenizing, so the w: prefix must be literal. The
// character after the name has to end it, or a longer element name that merely begins with w:pict
// would match too.
bool is_picture_element(std::string_view element) {
  for (std::string_view name : {std::string_view("<w:drawing"), std::string_view("<w:pict")}) {
    if (element.substr(0, name.size()) == name && element.size() > name.size()) {
      char next = element[name.size()];
      if (next == '>' || next == '/' || next == ' ' || next == '\t' || next == '\n' || next == '\r')
        return true;
    }
  }
  return false;
}

// Takes the relationship id from the first blip or imagedata that has a non-empty one, and the
// alternative text from the last docPr. Elements match by local name whatever their prefix, but
// the r: of the attributes is literal. Without a relationship id there is no picture to point at,
// and the answer is nothing.
std::optional<ImageRef> read_picture(std::string_view element) {
  std::string rel, alt;
  XmlTokenizer tokens(element);
  XmlToken t;
  while (tokens.next(t) == XmlStep::token) {
    if (t.kind != XmlToken::Kind::start_tag && t.kind != XmlToken::Kind::empty_tag) continue;
    const std::string_view name = fileguard::local_name(t.name);
    if (name == "blip" && rel.empty()) {
      rel = found(t, "r:embed").value_or("");
    } else if (name == "imagedata" && rel.empty()) {
      rel = found(t, "r:id").value_or("");
    } else if (name == "docPr") {
      auto descr = found(t, "descr");
      auto title = found(t, "title");
      // An empty descr counts as absent and gives way to title; the name is used only when there
      // is no title attribute either.
      if (descr && !descr->empty()) {
        alt = *descr;
      } else if (title) {
        alt = *title;
      } else {
        alt = found(t, "name").value_or("");
      }
    }
  }
  if (rel.empty()) return std::nullopt;
  return ImageRef{std::move(rel), std::move(alt)};
}

const char* kind_word(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Insertion:
      return "inserted";
    case ChangeKind::Deletion:
      return "deleted";
    case ChangeKind::MoveFrom:
      return "moved from";
    case ChangeKind::MoveTo:
      return "moved to";
    case ChangeKind::Formatting:
      return "formatting";
  }
  // The switch has no default, which lets a compiler warn about an enumerator without a case; this
  // return covers a value outside the enumeration.
  return "formatting";
}

// Reads formatting and pictures through offsets into `xml`, which must therefore be the very text
// `doc` was parsed from. `doc` itself is needed to turn change indexes into ids. A null `entry`
// leaves role, level, list and number at their defaults.
Para render_paragraph(std::string_view xml, const ParsedDocument& doc, const Paragraph& p,
                      const OutlineEntry* entry) {
  Para out;
  out.id = p.id;
  if (entry) {
    // The order decides when several hold: title wins over subtitle, and both win over a heading
    // level. The level is copied below in any case, so a title may carry one as well.
    out.role = entry->is_title        ? ParaRole::title
               : entry->is_subtitle   ? ParaRole::subtitle
               : entry->heading_level ? ParaRole::heading
                                      : ParaRole::body;
    out.level = entry->heading_level;
    if (entry->numbering)
      out.list = ListRef{entry->numbering->num_id, entry->numbering->level, !entry->bullet};
    out.number = entry->number;
  }
  if (p.align) {
    // Any other value, such as "left" or "start", leaves the alignment unset, and both JSON forms
    // then omit the key.
    if (*p.align == "center") out.align = ParaAlign::center;
    if (*p.align == "right" || *p.align == "end") out.align = ParaAlign::right;
    if (*p.align == "both" || *p.align == "distribute") out.align = ParaAlign::justify;
  }
  // The paragraph mark's change is an index into doc.changes; one out of range leaves the mark
  // unset.
  if (p.mark_change && p.mark_change->change < doc.changes.size())
    out.mark = doc.changes[p.mark_change->change].id;
  for (const Run& run : p.runs) {
    // A field's code is its instruction and not text the reader sees, so the whole run is dropped,
    // pictures included.
    if (run.in_field_code) continue;
    const Formatting f =
        run.props ? read_formatting(xml.substr(run.props->start, run.props->end - run.props->start))
                  : Formatting{};
    SegmentState state = SegmentState::same;
    bool deleted = false, inserted = false;
    // A run can lie in several changes at once. Moves count as the deletion and insertion they
    // consist of, and formatting changes affect neither flag.
    for (const auto& c : run.changes) {
      deleted = deleted || c.kind == ChangeKind::Deletion || c.kind == ChangeKind::MoveFrom;
      inserted = inserted || c.kind == ChangeKind::Insertion || c.kind == ChangeKind::MoveTo;
    }
    // Deletion wins: text that one change inserted and another deleted shows as deleted.
    if (deleted) {
      state = SegmentState::deleted;
    } else if (inserted) {
      state = SegmentState::inserted;
    }
    std::optional<std::string> change;
    // Names the last change in the run's list that is not about formatting. With an insertion, a
    // deletion and a formatting change in that order, the segment gets the deletion's id. A run
    // with formatting changes alone gets no id and keeps the state "same".
    for (auto c = run.changes.rbegin(); c != run.changes.rend(); ++c) {
      if (c->kind != ChangeKind::Formatting && c->change < doc.changes.size()) {
        change = doc.changes[c->change].id;
        break;
      }
    }
    for (const RunPiece& piece : run.pieces) {
      if (piece.kind == PieceKind::Other) {
        std::string_view element = xml.substr(piece.start, piece.end - piece.start);
        // Other pieces that are no picture, or a picture without a relationship id, add no
        // segment.
        if (!is_picture_element(element)) continue;
        auto image = read_picture(element);
        if (!image) continue;
        // A picture is a segment of its own with empty text, carrying the formatting, state and
        // change of its run.
        out.segments.push_back(
            Segment{"", f.bold, f.italic, f.underline, state, change, std::move(image)});
        continue;
      }
      if (piece.text.empty()) continue;
      if (!out.segments.empty()) {
        Segment& last = out.segments.back();
        // Text joins the previous segment when everything but the text is equal, even across runs:
        // bold "Hel" and bold "lo" under the same change become one "Hello". A picture is never
        // extended, so text after it starts a new segment.
        if (!last.image && last.bold == f.bold && last.italic == f.italic &&
            last.underline == f.underline && last.state == state && last.change == change) {
          last.text += piece.text;
          continue;
        }
      }
      out.segments.push_back(
          Segment{piece.text, f.bold, f.italic, f.underline, state, change, std::nullopt});
    }
  }
  return out;
}

// Resolves the paragraph index to its id, or to an empty string when the index is out of range.
// The values are positional and must follow the order of ChangeEntry's fields.
ChangeEntry change_entry(const ParsedDocument& doc, const TrackedChange& c) {
  return ChangeEntry{c.id,
                     kind_word(c.kind),
                     c.author,
                     c.date,
                     c.paragraph < doc.paragraphs.size() ? doc.paragraphs[c.paragraph].id : "",
                     c.text,
                     c.word_only};
}

// Keeps the authors distinct and in order of first appearance: changes by A, B and A list A, B. A
// change without an author is still listed but adds none.
void add_change(DocumentView& view, const ParsedDocument& doc, const TrackedChange& c) {
  view.changes.push_back(change_entry(doc, c));
  if (c.author &&
      std::find(view.authors.begin(), view.authors.end(), *c.author) == view.authors.end()) {
    view.authors.push_back(*c.author);
  }
}

// The outline runs parallel to the paragraphs; past its end the null makes render_paragraph use
// its defaults.
const OutlineEntry* entry_at(const std::vector<OutlineEntry>& outline, size_t i) {
  return i < outline.size() ? &outline[i] : nullptr;
}

// These words, like those of align_word and state_word, go into the JSON of both write_para and
// para_json, so changing one changes the output format.
const char* role_word(ParaRole r) {
  switch (r) {
    case ParaRole::title:
      return "title";
    case ParaRole::subtitle:
      return "subtitle";
    case ParaRole::heading:
      return "heading";
    case ParaRole::body:
      return "body";
  }
  return "body";
}

// There is no word for left, since render_paragraph leaves that alignment unset.
const char* align_word(ParaAlign a) {
  switch (a) {
    case ParaAlign::center:
      return "center";
    case ParaAlign::right:
      return "right";
    case ParaAlign::justify:
      return "justify";
  }
  return "center";
}

const char* state_word(SegmentState s) {
  switch (s) {
    case SegmentState::same:
      return "same";
    case SegmentState::inserted:
      return "inserted";
    case SegmentState::deleted:
      return "deleted";
  }
  return "same";
}

// Writes null for a missing value so that the key stays present, unlike the optional keys of a
// paragraph, which are left out.
void optional_string(core::JsonWriter& w, const std::optional<std::string>& s) {
  if (s) {
    w.string(*s);
  } else {
    w.raw("null");
  }
}

// Must give the same keys under the same conditions as para_json; a change to one belongs in the
// other. `with_type` is false inside table cells, which hold nothing but paragraphs and need no
// tag to tell them from tables.
void write_para(const Para& p, core::JsonWriter& w, bool with_type) {
  // The id is always written first, so each optional key after it can bring its own leading comma.
  w.raw(with_type ? "{\"type\":\"paragraph\",\"id\":" : "{\"id\":");
  w.string(p.id);
  w.raw(",\"role\":");
  w.string(role_word(p.role));
  if (p.level) w.raw(",\"level\":" + std::to_string(*p.level));
  if (p.align) {
    w.raw(",\"align\":");
    w.string(align_word(*p.align));
  }
  if (p.list) {
    w.raw(",\"list\":{\"id\":");
    w.string(p.list->id);
    w.raw(",\"level\":" + std::to_string(p.list->level) +
          ",\"ordered\":" + (p.list->ordered ? "true" : "false") + "}");
  }
  if (p.number) {
    w.raw(",\"number\":");
    w.string(*p.number);
  }
  w.raw(",\"segments\":[");
  for (size_t i = 0; i < p.segments.size(); ++i) {
    const Segment& s = p.segments[i];
    w.raw(i ? ",{\"text\":" : "{\"text\":");
    w.string(s.text);
    // The flags are written only when true; a missing key means false.
    if (s.bold) w.raw(",\"bold\":true");
    if (s.italic) w.raw(",\"italic\":true");
    if (s.underline) w.raw(",\"underline\":true");
    w.raw(",\"state\":");
    w.string(state_word(s.state));
    if (s.change) {
      w.raw(",\"change\":");
      w.string(*s.change);
    }
    if (s.image) {
      w.raw(",\"image\":{\"rel\":");
      w.string(s.image->rel);
      w.raw(",\"alt\":");
      w.string(s.image->alt);
      w.raw("}");
    }
    w.raw("}");
  }
  w.raw("]");
  if (p.mark) {
    w.raw(",\"mark\":");
    w.string(*p.mark);
  }
  w.raw("}");
}

// The tree counterpart of write_para, with the same optional keys left out when unset.
Json para_json(const Para& p, bool with_type) {
  Json o = Json::object();
  if (with_type) o["type"] = "paragraph";
  o["id"] = p.id;
  o["role"] = role_word(p.role);
  if (p.level) o["level"] = *p.level;
  if (p.align) o["align"] = align_word(*p.align);
  if (p.list)
    o["list"] = Json{{"id", p.list->id}, {"level", p.list->level}, {"ordered", p.list->ordered}};
  if (p.number) o["number"] = *p.number;
  Json segments = Json::array();
  for (const Segment& s : p.segments) {
    Json seg = Json::object();
    seg["text"] = s.text;
    if (s.bold) seg["bold"] = true;
    if (s.italic) seg["italic"] = true;
    if (s.underline) seg["underline"] = true;
    seg["state"] = state_word(s.state);
    if (s.change) seg["change"] = *s.change;
    if (s.image) seg["image"] = Json{{"rel", s.image->rel}, {"alt", s.image->alt}};
    segments.push_back(std::move(seg));
  }
  o["segments"] = std::move(segments);
  if (p.mark) o["mark"] = *p.mark;
  return o;
}

// The counterpart of optional_string: a missing value becomes an explicit null.
Json optional_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

// Turns the flat paragraph list into blocks: a paragraph outside tables is a block of its own, and
// consecutive paragraphs with the same table number share one table block. Paragraph `i` takes
// outline entry `i`, so both lists must come from the same document.
DocumentView render_document_view(std::string_view xml, const ParsedDocument& doc,
                                  const std::vector<OutlineEntry>& outline) {
  DocumentView view;
  std::optional<uint64_t>
      open_table;  // table number of the last block, when the paragraph before was in it
  for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
    const Paragraph& p = doc.paragraphs[i];
    Para para = render_paragraph(xml, doc, p, entry_at(outline, i));
    if (!p.table_pos) {
      view.blocks.push_back(Block{Block::Type::paragraph, std::move(para), {}});
      // Ends the current table, so a later table paragraph opens a new block after this one.
      open_table.reset();
      continue;
    }
    // Table numbers 0, 0, 1 in a row give two blocks, which keeps adjoining tables apart.
    if (!open_table || *open_table != p.table_pos->table)
      view.blocks.push_back(Block{Block::Type::table, {}, {}});
    open_table = p.table_pos->table;
    auto& rows = view.blocks.back().rows;
    // Row and cell are zero-based positions, and the grid grows to reach them: a first paragraph
    // in row 2 makes three rows, the first two empty. A cell without paragraphs before it in the
    // row likewise stays as an empty list.
    if (rows.size() <= p.table_pos->row) rows.resize(p.table_pos->row + 1);
    auto& row = rows[p.table_pos->row];
    if (row.size() <= p.table_pos->cell) row.resize(p.table_pos->cell + 1);
    row[p.table_pos->cell].push_back(std::move(para));
  }
  for (const auto& c : doc.changes) add_change(view, doc, c);
  return view;
}

// Renders the paragraphs in the order of `indices`, repeating one that is given twice and skipping
// those out of range. A paragraph from a table comes out as a plain block, without its rows and
// cells.
DocumentView render_partial_view(std::string_view xml, const ParsedDocument& doc,
                                 const std::vector<OutlineEntry>& outline,
                                 const std::vector<uint64_t>& indices) {
  DocumentView view;
  // Marks the paragraphs shown, so that the loop over changes below lists each change once and in
  // document list order, however `indices` is ordered or repeated.
  std::vector<bool> listed(doc.paragraphs.size(), false);
  for (uint64_t i : indices) {
    if (i >= doc.paragraphs.size()) continue;
    listed[i] = true;
    view.blocks.push_back(Block{Block::Type::paragraph,
                                render_paragraph(xml, doc, doc.paragraphs[i], entry_at(outline, i)),
                                {}});
  }
  for (const auto& c : doc.changes) {
    // Authors are gathered from the kept changes only, so someone who changed other paragraphs is
    // not named.
    if (c.paragraph < listed.size() && listed[c.paragraph]) add_change(view, doc, c);
  }
  return view;
}

// Writes the JSON piece by piece without building a tree. Commas and brackets are placed by hand,
// and the shape has to stay that of view_to_json.
void write_view_json(const DocumentView& view, core::JsonWriter& w) {
  w.raw("{\"blocks\":[");
  for (size_t b = 0; b < view.blocks.size(); ++b) {
    if (b) w.raw(",");
    const Block& block = view.blocks[b];
    if (block.type == Block::Type::paragraph) {
      write_para(block.paragraph, w, true);
      continue;
    }
    // Rows, cells and paragraphs nest as three arrays: one row with a paragraph in its first cell
    // and an empty second cell is [[[{...}],[]]] under "rows".
    w.raw("{\"type\":\"table\",\"rows\":[");
    for (size_t r = 0; r < block.rows.size(); ++r) {
      w.raw(r ? ",[" : "[");
      for (size_t c = 0; c < block.rows[r].size(); ++c) {
        w.raw(c ? ",[" : "[");
        for (size_t k = 0; k < block.rows[r][c].size(); ++k) {
          if (k) w.raw(",");
          write_para(block.rows[r][c][k], w, false);
        }
        w.raw("]");
      }
      w.raw("]");
    }
    w.raw("]}");
  }
  w.raw("],\"changes\":[");
  for (size_t i = 0; i < view.changes.size(); ++i) {
    const ChangeEntry& c = view.changes[i];
    w.raw(i ? ",{\"id\":" : "{\"id\":");
    w.string(c.id);
    w.raw(",\"kind\":");
    w.string(c.kind);
    w.raw(",\"author\":");
    optional_string(w, c.author);
    w.raw(",\"date\":");
    optional_string(w, c.date);
    w.raw(",\"paragraph\":");
    w.string(c.paragraph);
    w.raw(",\"text\":");
    w.string(c.text);
    // Null here means the change has no `undecidable` text.
    w.raw(",\"undecidable\":");
    optional_string(w, c.undecidable);
    w.raw("}");
  }
  w.raw("],\"authors\":[");
  for (size_t i = 0; i < view.authors.size(); ++i) {
    if (i) w.raw(",");
    w.string(view.authors[i]);
  }
  w.raw("]}");
}

// The writer is local to this call, so its text can be moved out instead of copied.
std::string view_json_text(const DocumentView& view) {
  core::JsonTextWriter writer;
  write_view_json(view, writer);
  return std::move(writer.text());
}

// Builds the same structure as write_view_json as a tree, for callers that work on the value and
// not on text.
Json view_to_json(const DocumentView& view) {
  Json blocks = Json::array();
  for (const Block& block : view.blocks) {
    if (block.type == Block::Type::paragraph) {
      blocks.push_back(para_json(block.paragraph, true));
      continue;
    }
    Json rows = Json::array();
    for (const auto& row : block.rows) {
      Json cells = Json::array();
      for (const auto& cell : row) {
        Json paras = Json::array();
        // Cell paragraphs carry no type, as in write_view_json.
        for (const auto& p : cell) paras.push_back(para_json(p, false));
        cells.push_back(std::move(paras));
      }
      rows.push_back(std::move(cells));
    }
    blocks.push_back(Json{{"type", "table"}, {"rows", std::move(rows)}});
  }
  Json changes = Json::array();
  for (const ChangeEntry& c : view.changes) {
    changes.push_back(Json{{"id", c.id},
                           {"kind", c.kind},
                           {"author", optional_json(c.author)},
                           {"date", optional_json(c.date)},
                           {"paragraph", c.paragraph},
                           {"text", c.text},
                           {"undecidable", optional_json(c.undecidable)}});
  }
  return Json{
      {"blocks", std::move(blocks)}, {"changes", std::move(changes)}, {"authors", view.authors}};
}

}  // namespace qm::docx
