// The page snapshot's outline: a page's accessibility tree as indented text
// lines, every element the model may act on carrying its reference from the
// tab's RefTable. The tree comes from the browser and is read without
// trusting its shape: a member of another JSON type counts as absent, a
// child list that leads back to an ancestor is walked once, and a chain of
// any length is walked with a stack of its own, never by recursion. The
// text is held to a byte budget, 40 levels and clipped names. Pure
// functions over their arguments; the caller serialises access to `refs`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "browser/page_records.h"

namespace qm::browser::snapshot {

// The tab's own budget for one outline, in bytes of UTF-8.
inline constexpr size_t kBudget = 24000;
inline constexpr size_t kMaxDepth = 40;
inline constexpr size_t kNameChars = 200;
inline constexpr size_t kValueChars = 120;

// The renderer's state for one outline.
struct Writer {
  std::string out;
  bool last_text = false;  // the last line is a text line later text may extend
  size_t last_text_depth = 0;
  RefTable& refs;
  size_t budget = kBudget;
  bool truncated = false;  // a line did not fit; nothing more is written
  // When set, the ids the walk reached that the index lacks, in the order
  // reached: what a tree read in pieces must fetch next.
  std::vector<std::string>* missing = nullptr;
};

struct Outline {
  std::string title;
  std::string text;
  bool truncated = false;
  bool operator==(const Outline&) const = default;
};

// The outline of the `nodes` array of an accessibility tree reply (anything
// but an array reads as no nodes), references taken from `refs`.
Outline render(const Json& nodes, RefTable& refs, size_t budget = kBudget,
               std::vector<std::string>* missing = nullptr);

// Renders the node and its subtree at `depth`, `context` being the text
// the lines above already show to the subtree.
void render_node(const NodeIndex& index, const std::string& id, size_t depth,
                 const std::optional<std::string>& context, Writer& writer);

// Appends one line at `depth` when it fits the budget; else marks the
// writer truncated.
void write_line(Writer& writer, size_t depth, std::string_view line);

// The pieces of the text between runs of white space, joined by single
// spaces; bytes that are not text read as U+FFFD.
std::string collapse_white_space(std::string_view text);
// White space collapsed to single spaces, cut to `n` characters with "…".
std::string clip(std::string_view text, size_t n);

// The `value`.`value` of the node's first property named `name`; none when
// there is no such property or it has no value.
std::optional<Json> property(const Json& node, std::string_view name);

}  // namespace qm::browser::snapshot
