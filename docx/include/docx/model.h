// The flat model of a Word body: top-level paragraphs with their runs, the
// runs' pieces of text, the tracked changes around them and the exact byte
// spans of every element in word/document.xml. Edits are written by
// splicing markup at those spans, so the model keeps offsets, never copies
// of markup. Offsets count from the first byte of the text (a byte order
// mark included); spans are [start, end). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::docx {

enum class ChangeKind : uint8_t {
  Insertion = 0,
  Deletion = 1,
  MoveFrom = 2,
  MoveTo = 3,
  Formatting = 4
};

struct ChangeRef {
  uint64_t change = 0;  // index in ParsedDocument::changes
  std::optional<std::string> w_id, author, date;
  ChangeKind kind = ChangeKind::Insertion;
};

struct TablePos {
  uint64_t table = 0, row = 0, cell = 0;
};

struct NumberingRef {
  std::string num_id, ilvl;
};

enum class PieceKind : uint8_t { Text, Char, PageBreakMark, Other };

struct RunPiece {
  PieceKind kind = PieceKind::Other;
  uint64_t content_start = 0, content_end = 0;  // Text only: the raw character data
  std::string text;
  uint64_t start = 0, end = 0;
};

struct Span {
  uint64_t start = 0, end = 0;
};

struct Run {
  std::optional<Span> props;  // the w:rPr child
  std::vector<RunPiece> pieces;
  std::vector<ChangeRef> changes;  // outermost first
  uint64_t start = 0, end = 0;
  uint64_t tag_start = 0, tag_end = 0;
  std::optional<std::string> lock;
  bool in_field_code = false;
  bool in_field = false;
  bool has_format_change = false;
};

struct TextSpan {
  uint64_t start = 0, end = 0;  // bytes of the paragraph's text
  uint64_t run = 0, piece = 0;
};

struct Paragraph {
  std::optional<TablePos> table_pos;
  std::optional<ChangeRef> mark_change;
  std::string id;  // p1, p2, ...
  std::vector<Run> runs;
  std::string text;      // every change accepted
  std::string old_text;  // every change rejected
  std::vector<TextSpan> spans;
  std::vector<std::string> holds;
  std::optional<std::string> para_id;
  std::optional<std::string> style;
  std::optional<NumberingRef> numbering;
  std::optional<std::string> align;
  uint64_t start = 0, end = 0;
  bool in_cell = false;
};

struct TrackedChange {
  std::string id;  // c1, c2, ...
  std::string text;
  std::optional<std::string> author, date;
  uint64_t paragraph = 0;
  uint64_t start = 0, end = 0;
  uint64_t content_start = 0, content_end = 0;
  std::optional<std::string> word_only;
  bool on_mark = false;
  ChangeKind kind = ChangeKind::Insertion;
};

struct ParsedDocument {
  std::vector<Paragraph> paragraphs;
  std::vector<TrackedChange> changes;
};

}  // namespace qm::docx
