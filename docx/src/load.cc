/*
 * Opens a .docx, parses its main text and derives an outline, stopping at the first error from
 * opening or parsing; the view is then rendered from those kept results.
 */
#include "docx/load.h"

#include "docx/parse.h"

namespace qm::docx {

DResult<LoadedDocument> load_document(std::string bytes) {
  auto package = open_docx(std::move(bytes));
  if (!package.ok()) return Err(std::move(package).error());
  auto document = parse_document(package->document_xml);
  if (!document.ok()) return Err(std::move(document).error());
  // Must come before the moves below empty the package and paragraphs.
  std::vector<OutlineEntry> outline = read_document_outline(*package, document->paragraphs);
  return LoadedDocument{std::move(*package), std::move(*document), std::move(outline)};
}

DocumentView document_view(const LoadedDocument& loaded) {
  return render_document_view(loaded.package.document_xml, loaded.document, loaded.outline);
}

}  // namespace qm::docx
