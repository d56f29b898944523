// One call from a package's bytes to its model and outline, as the reading
// tool, the edit proposal and the preview use it. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "docx/error.h"
#include "docx/model.h"
#include "docx/outline.h"
#include "docx/package.h"
#include "docx/view.h"

namespace qm::docx {

struct LoadedDocument {
  DocxPackage package;
  ParsedDocument document;
  std::vector<OutlineEntry> outline;  // one per paragraph
};

// open_docx, parse_document and read_document_outline; their errors unchanged.
DResult<LoadedDocument> load_document(std::string bytes);

DocumentView document_view(const LoadedDocument& loaded);

}  // namespace qm::docx
