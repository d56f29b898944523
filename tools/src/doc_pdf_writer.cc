// The written file of a layout: the pages' content streams and the first
// title go to the qpdf unit; qpdf reports failures by exception, and none
// leaves here.
#include <optional>

#include "doc_pdf_qpdf.h"
#include "tools/doc_pdf.h"

namespace qm::tools {
namespace {

const std::string* first_title(const std::vector<Block>& blocks) {
  for (const Block& block : blocks) {
    if (const auto* title = std::get_if<doc::Title>(&block)) return &title->text;
  }
  return nullptr;
}

}  // namespace

Result<std::string, std::string> layout_pdf(const std::vector<Block>& blocks) {
  auto layout = place_pdf_blocks(blocks);
  if (!layout) return Err(std::move(layout).error());
  const std::string* title = first_title(blocks);
  if (title) {
    if (auto encoded = check_winansi_text(*title); !encoded) return Err(std::move(encoded).error());
  }
  std::string bytes;
  try {
    bytes = write_pdf_objects(layout->pages, title);
  } catch (const std::exception& e) {
    return Err(std::string(e.what()));
  }
  if (bytes.size() > kPdfOutputLimit) return Err(std::string("created PDF exceeds 20 MB"));
  return bytes;
}

}  // namespace qm::tools
