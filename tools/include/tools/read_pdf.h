// read_pdf: the model reads a project PDF's page text, as many requested
// pages as fit a budget of about 75,000 characters per call. Files are
// loaded through load_checked_pdf: refused over 50 MiB, checked by the PDF
// safety check, digested, and the two most recently used documents kept in
// a process-wide cache keyed by path, size, modification time, inode and
// change time (so a file rewritten within the same second and size is still
// read afresh). Safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/tool.h"
#include "tools/error.h"
#include "tools/tool_frame.h"

namespace qm::tools {

// A parsed document as the PDF object reader holds it.
class PdfDocument {
 public:
  virtual ~PdfDocument() = default;
  virtual uint32_t page_count() const = 0;
  // The text of page `number` (from 1); nothing when extraction fails.
  virtual std::optional<std::string> page_text(uint32_t number) const = 0;
};

// The PDF safety check: refuses input over `limit`, unparsable, encrypted
// or unsafe documents with their sentences; answers the parsed document.
class PdfChecker {
 public:
  virtual ~PdfChecker() = default;
  virtual Result<std::shared_ptr<const PdfDocument>, std::string> check_pdf(
      std::string bytes, uint64_t limit) const = 0;
};

// The file guard's PDF safety walk (check_pdf) with its sentences; the
// document it answers counts the guard's pages and extracts page text with
// poppler. Shared by the process.
std::shared_ptr<const PdfChecker> file_guard_pdf_checker();

struct CheckedPdf {
  std::shared_ptr<const PdfDocument> document;
  std::string sha256;
};

inline constexpr uint64_t kPdfLimit = 52'428'800;

TResult<std::shared_ptr<const CheckedPdf>> load_checked_pdf(const std::string& path,
                                                            const PdfChecker& checker);
// Empties the process-wide cache (tests).
void clear_pdf_cache();

ToolResult read_pdf_call(const PdfChecker& checker, const ToolContext& ctx, const Json& args);
std::shared_ptr<core::Tool> make_read_pdf_tool(std::shared_ptr<const PdfChecker> checker);

}  // namespace qm::tools
