// read_docx: the model reads a Word document of the project paragraph by
// paragraph: ids, styles, clause numbers, the text with every tracked change
// accepted, one line per tracked change and what edits must leave alone, in
// parts of about 75,000 characters. The listing is what edit_docx's
// paragraph ids, quotes and change ids come from. Reads only; safe from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "core/tool.h"
#include "docx/load.h"
#include "docx_tools/guard.h"
#include "tools/tool_frame.h"

namespace qm::docx_tools {

inline constexpr size_t kChangeTextChars = 300;

// The whole listing of a document: one block per paragraph that has text or
// tracked changes, in document order.
std::string docx_listing(const docx::LoadedDocument& loaded);

core::ToolSpec read_docx_spec();

// The body of a read_docx call: {paragraphs, text, tracked_changes} and the
// paging members, with the document's provenance, or the sentence of the
// first failed step.
tools::ToolResult render_docx_listing(const DocxGuard& guard, const core::ToolContext& ctx,
                                      const Json& args);

std::shared_ptr<core::Tool> make_read_docx_tool(std::shared_ptr<const DocxGuard> guard);

}  // namespace qm::docx_tools
