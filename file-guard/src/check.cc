/*
 * Checks that a file's contents are of the kind it is named as, then runs that kind's own check
 * and returns a Report. The order in checked_file is size limit, sniffing, then the specific
 * check, which adds its findings to the report. The two public overloads differ only in whether
 * held ZIP entries are passed along, and only the Office check receives them.
 */
#include "file-guard/check.h"

#include "file-guard/image.h"
#include "file-guard/office.h"
#include "file-guard/pdf.h"
#include "file-guard/text.h"
#include "file-guard/text_check.h"
#include "file-guard/unicode.h"

namespace qm::fileguard {
namespace {

bool is_office(DocKind k) { return k == DocKind::docx || k == DocKind::xlsx || k == DocKind::pptx; }
bool is_text(DocKind k) { return k == DocKind::csv || k == DocKind::txt; }

// Counts code points, not bytes: a two-byte "é" counts once. The loop ends because next_code_point
// moves `p` forward.
size_t char_count(std::string_view s) {
  size_t n = 0, p = 0;
  while (p < s.size()) {
    next_code_point(s, p);
    ++n;
  }
  return n;
}

CheckStatus check_pdf_file(std::string_view bytes, Report& report) {
  auto doc = check_pdf(bytes, kMaxFileBytes);
  if (!doc.ok()) return Err(std::move(doc).error());
  FG_TRY(check_pdf_images(**doc));
  report.pages = static_cast<uint32_t>(pdf_page_count(**doc));
  std::string extract;
  // At most the first three pages are read, fewer once the extract has reached the limit. The last
  // page added may overshoot it, so the limit is given again to clean_control_chars below.
  for (size_t page = 0; page < 3 && page < pdf_page_count(**doc); ++page) {
    if (char_count(extract) >= kMaxReportTextChars) break;
    std::string text = pdf_page_text(**doc, page);
    // A view into `text`, valid only within this round; append copies it.
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) continue;
    extract.append(trimmed);
    extract.push_back('\n');
  }
  report.text = clean_control_chars(extract, kMaxReportTextChars);
  return {};
}

Checked<Report> checked_file(DocKind kind, std::string_view bytes, const HeldEntries* held) {
  if (bytes.size() > kMaxFileBytes) return refuse("the file is larger than the 20 MB limit");
  std::string expected = expected_description(kind);
  SniffedKind sniffed = sniff_file_kind(bytes);
  auto named_as = [&](std::string_view found) {
    return refuse("the file is named as " + expected + " but its contents are " +
                  std::string(found));
  };
  switch (sniffed.variant) {
    case SniffedKind::Variant::document:
      if (sniffed.document != kind) return named_as(expected_description(sniffed.document));
      break;
    case SniffedKind::Variant::zip:
      // Sniffing says no more than ZIP here, so any Office kind passes, and `kind` goes on to
      // check_office_document.
      if (!is_office(kind)) return named_as("a ZIP archive");
      break;
    case SniffedKind::Variant::refused:
      return named_as(sniffed.description);
    case SniffedKind::Variant::text:
      // Plain text does not tell CSV from TXT, so either name is accepted. The words complete the
      // sentence built by named_as: "but its contents are not one".
      if (!is_text(kind)) return named_as("not one");
      break;
  }
  Report report;
  report.kind = kind;
  report.bytes = bytes.size();
  switch (kind) {
    case DocKind::pdf:
      FG_TRY(check_pdf_file(bytes, report));
      break;
    case DocKind::png:
    case DocKind::jpeg: {
      auto size = kind == DocKind::png ? check_png(bytes) : check_jpeg(bytes);
      if (!size.ok()) return Err(std::move(size).error());
      report.width = size->width;
      report.height = size->height;
      break;
    }
    case DocKind::docx:
    case DocKind::xlsx:
    case DocKind::pptx:
      FG_TRY(check_office_document(kind, bytes, report, held));
      break;
    case DocKind::csv:
    case DocKind::txt:
      FG_TRY(check_text_file(kind, bytes, report));
      break;
  }
  return report;
}

}  // namespace

Checked<Report> check_file(DocKind kind, std::string_view bytes) {
  return checked_file(kind, bytes, nullptr);
}

Checked<Report> check_file(DocKind kind, std::string_view bytes, const HeldEntries& held) {
  return checked_file(kind, bytes, &held);
}

}  // namespace qm::fileguard
