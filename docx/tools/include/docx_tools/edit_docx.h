// edit_docx: the model's replacements and decisions on a Word document of
// the project, written as genuine tracked changes behind an approval card.
// The proposal applies every operation in memory and shows one preview per
// operation; after approval the call applies the operations left ticked to
// the document as it reads then and saves a review copy, or replaces the
// original keeping the previous version. Nothing is kept between the two
// stages but the proposal the card recorded. Tools are shared and safe from
// any thread; every body blocks on files and the guard.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/tool.h"
#include "docx/error.h"
#include "docx_tools/guard.h"
#include "docx_tools/operations.h"
#include "tools/tool_frame.h"

namespace qm::docx_tools {

inline constexpr size_t kMaxPaneParagraphs = 12;

// Yields the name that signs new tracked changes, asked afresh at every
// proposal (the user may change the setting between calls).
using AuthorProvider = std::function<std::string()>;

core::ToolSpec edit_docx_spec();

// The EditProposal the approval card shows: path, sha256, target,
// overwrite, author, operations, previews and revisions. Writes nothing.
docx::DResult<Json> propose_docx_edits(const DocxGuard& guard, const AuthorProvider& author,
                                       const core::ToolContext& ctx, const Json& args);

// The arguments narrowed to the operations the card's choice left ticked.
Result<Json, std::string> edit_docx_leave_out(const Json& args, const Json& choice);

// The approved call: checks the approval against this call and its
// recorded proposal, then saves through the shared save path.
tools::ToolResult edit_docx_apply_approved(const DocxGuard& guard, const core::ToolContext& ctx,
                                           const Json& args, const CancellationToken& stop = {});

std::shared_ptr<core::Tool> make_edit_docx_tool(std::shared_ptr<const DocxGuard> guard,
                                                AuthorProvider author);

// [read_docx, edit_docx], both holding `guard`.
core::ToolList register_docx_tools(std::shared_ptr<const DocxGuard> guard, AuthorProvider author);

}  // namespace qm::docx_tools
