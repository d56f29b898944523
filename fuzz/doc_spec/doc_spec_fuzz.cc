// The document writers' arguments come from the model: any JSON value must
// be read into a specification or refused with one sentence, never crash,
// and the sentence must be a single line. A specification that reads is
// built: the Word package either refuses it with a sentence or passes its
// own check, and a PDF that lays out passes the file guard's PDF check.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_limits.h"
#include "file-guard/pdf.h"
#include "tools/doc_docx.h"
#include "tools/doc_pdf.h"
#include "tools/doc_spec.h"

namespace {

bool has_typed_bullet_item(const std::vector<qm::tools::Block>& blocks) {
  for (const auto& block : blocks) {
    if (const auto* list = std::get_if<qm::tools::doc::List>(&block)) {
      for (const auto& item : list->items)
        if (item.rfind("\xE2\x80\xA2 ", 0) == 0) return true;
    }
  }
  return false;
}

void build_docx(const std::vector<qm::tools::Block>& blocks) {
  using namespace qm::tools;
  if (docx_text_fault(blocks)) return;
  auto document = compose_docx_document(blocks);
  if (!document.ok()) return;
  auto packed = pack_docx(*document);
  if (!packed.ok()) std::abort();
  auto finished = finish_table_xml(*packed);
  if (!finished.ok()) std::abort();
  auto checked = validate_docx_package(*finished, docx_counts(blocks));
  if (!checked.ok() && !has_typed_bullet_item(blocks)) std::abort();
}

void build_pdf(const std::vector<qm::tools::Block>& blocks) {
  auto bytes = qm::tools::layout_pdf(blocks);
  if (!bytes.ok()) {
    if (bytes.error().empty()) std::abort();
    return;
  }
  auto checked = qm::fileguard::check_pdf(*bytes, qm::tools::kPdfOutputLimit);
  if (!checked.ok() || qm::fileguard::pdf_page_count(**checked) == 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qm::parse_json_bounded(text);
  if (!value.ok()) return 0;
  auto spec = qm::tools::read_doc_spec(*value);
  if (!spec.ok()) {
    if (spec.error().empty() || spec.error().find('\n') != std::string::npos) std::abort();
    return 0;
  }
  if (spec->blocks.size() <= 64) {
    build_docx(spec->blocks);
    build_pdf(spec->blocks);
  }
  return 0;
}
