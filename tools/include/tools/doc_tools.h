// The model's document writers: create_docx and create_pdf make a new Word
// document or PDF file in the project from one block specification, check
// the bytes as an outside reader would, and write them atomically without
// ever replacing a file. Each call runs on a blocking worker; the tools are
// shared and safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/tool.h"
#include "tools/doc_spec.h"
#include "tools/read_pdf.h"
#include "tools/tool_frame.h"

namespace qm::tools {

// The HTML rendering of the blocks saved beside a new Word document in the
// project's cache: a fixed head, one fragment per block, "</article>".
std::string docx_preview_html(const std::vector<Block>& blocks);

// The body of create_docx: {bytes, footer, metadata, path, preview, sha256}
// or the sentence of the first failed step. Nothing reaches the destination
// before the package passed its check; the temporary file in .quenmoor/tmp
// is always removed. `stop` is asked right before each write.
ToolResult build_docx_file(const ToolContext& ctx, const Json& args, const CancellationToken& stop);

// The body of create_pdf: {bytes, footer, metadata, pages, path, sha256}.
// `checker` reads the bytes back as a PDF from outside would be read.
ToolResult build_pdf_file(const PdfChecker& checker, const ToolContext& ctx, const Json& args,
                          const CancellationToken& stop);

std::shared_ptr<core::Tool> make_create_docx_tool();
std::shared_ptr<core::Tool> make_create_pdf_tool(std::shared_ptr<const PdfChecker> checker);

}  // namespace qm::tools
