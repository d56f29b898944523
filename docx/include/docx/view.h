// The document view: what the user sees of a Word document in the preview
// pane and on the edit approval card: paragraphs and tables, formatted
// segments with their tracked-change state, pictures, and the tracked
// changes with their authors. Built from the document text, its model and
// its outline; it owns everything it holds. Rendering never fails. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/json_writer.h"
#include "docx/model.h"
#include "docx/outline.h"

namespace qm::docx {

struct ImageRef {
  std::string rel;  // relationship id in word/_rels/document.xml.rels, never empty
  std::string alt;
};

enum class SegmentState : uint8_t { same, inserted, deleted };

struct Segment {
  std::string text;
  bool bold = false, italic = false, underline = false;
  SegmentState state = SegmentState::same;
  std::optional<std::string> change;
  std::optional<ImageRef> image;
};

struct ListRef {
  std::string id;
  uint8_t level = 0;
  bool ordered = true;
};

enum class ParaRole : uint8_t { title, subtitle, heading, body };
enum class ParaAlign : uint8_t { center, right, justify };

struct Para {
  std::string id;
  ParaRole role = ParaRole::body;
  std::optional<uint8_t> level;
  std::optional<ParaAlign> align;
  std::optional<ListRef> list;
  std::optional<std::string> number;
  std::vector<Segment> segments;
  std::optional<std::string> mark;
};

struct Block {
  enum class Type : uint8_t { paragraph, table };
  Type type = Type::paragraph;
  Para paragraph;                                    // paragraph blocks
  std::vector<std::vector<std::vector<Para>>> rows;  // table blocks: rows of cells of paragraphs
};

struct ChangeEntry {
  std::string id;
  std::string kind;  // "inserted", "deleted", "moved from", "moved to", "formatting"
  std::optional<std::string> author, date;
  std::string paragraph;  // empty when that paragraph does not exist
  std::string text;
  std::optional<std::string> undecidable;
};

struct DocumentView {
  std::vector<Block> blocks;
  std::vector<ChangeEntry> changes;
  std::vector<std::string> authors;
};

// Every paragraph in order, table paragraphs gathered into tables.
DocumentView render_document_view(std::string_view document_xml, const ParsedDocument& document,
                                  const std::vector<OutlineEntry>& outline);
// The listed paragraphs only, each its own block in the order listed
// (indices past the end skipped), with the changes that start in them.
DocumentView render_partial_view(std::string_view document_xml, const ParsedDocument& document,
                                 const std::vector<OutlineEntry>& outline,
                                 const std::vector<uint64_t>& indices);

// The view as compact JSON, members in their declared order.
void write_view_json(const DocumentView& view, core::JsonWriter& writer);
std::string view_json_text(const DocumentView& view);
// The view as a JSON value: the same members, objects in key order.
Json view_to_json(const DocumentView& view);

}  // namespace qm::docx
