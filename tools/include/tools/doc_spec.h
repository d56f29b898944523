// The document block specification: the one input of the Word and PDF
// writers. A file name, the ordered blocks of the new document (title,
// subtitle, headings, paragraphs of runs, tables, lists, page breaks,
// signature blocks) and two free JSON values the tools only echo back.
// read_doc_spec turns a tool call's parsed arguments into a DocSpec or one
// error sentence; document_blocks_schema is the block schema the model is
// shown. Pure functions over values; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::tools {

// One run of paragraph text; only paragraphs carry formatting.
struct RunSpec {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool operator==(const RunSpec&) const = default;
};

namespace doc {
struct Title {
  std::string text;
  bool operator==(const Title&) const = default;
};
struct Subtitle {
  std::string text;
  bool operator==(const Subtitle&) const = default;
};
struct Heading {
  uint64_t level = 0;  // any value; the writers map it to their styles
  std::string text;
  bool operator==(const Heading&) const = default;
};
struct Paragraph {
  std::vector<RunSpec> runs;
  bool operator==(const Paragraph&) const = default;
};
// Rows may differ in length here; the writers refuse such tables.
struct Table {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Table&) const = default;
};
struct List {
  std::string style;  // any text; "number" and "numbered" mean numbered
  std::vector<std::string> items;
  bool operator==(const List&) const = default;
};
struct PageBreak {
  bool operator==(const PageBreak&) const = default;
};
struct Signature {
  std::string name;
  std::string title;
  bool operator==(const Signature&) const = default;
};
}  // namespace doc

// The variants in tag order: the index is the tag index.
using Block = std::variant<doc::Title, doc::Subtitle, doc::Heading, doc::Paragraph, doc::Table,
                           doc::List, doc::PageBreak, doc::Signature>;

struct DocSpec {
  std::string filename;
  Json metadata;  // null when absent; kept as given
  std::vector<Block> blocks;
  Json footer;  // null when absent; kept as given
};

// The schema of one block: {"anyOf": [eight closed object shapes]}.
Json document_blocks_schema();

// Reads `input` in field form (object) or positional form (array). Members
// are read in ascending byte order of their keys, a block's tag before its
// fields, absent required fields last; the first fault ends the reading
// with its sentence ("missing field `filename`", "invalid type: map,
// expected a sequence", ...). Members that name no field are skipped.
Result<DocSpec, std::string> read_doc_spec(const Json& input);

// How an offending JSON value is named in those sentences: "null",
// "boolean `true`", "integer `-1`", "floating point `2.0`",
// "string \"a\"", "sequence", "map".
std::string json_found_words(const Json& value);

}  // namespace qm::tools
