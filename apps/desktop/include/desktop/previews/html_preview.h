// The bodies of the HTML and PDF previews: one file of the project, read
// after strict path checks and size limits, proven harmless, and handed to
// the interface (a page as text with its title and size, a PDF as bytes).
// They only read; nothing is written or remembered. They block on the file
// system: call them on a blocking worker. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/app/channel.h"
#include "tools/read_pdf.h"

namespace qm::desktop {

inline constexpr uint64_t kPagePreviewLimit = 2'097'152;
inline constexpr uint64_t kPdfPreviewLimit = 26'214'400;

struct HtmlPreview {
  std::string title;
  std::string html;    // exactly as read
  uint64_t bytes = 0;  // the size the file's metadata gave
  OrderedJson to_json() const;
};

// `base` is the folder the path was resolved against (the project, or the
// linked folder its first component names); `path` is relative to it.
Result<HtmlPreview, std::string> read_page_for_preview(const std::string& base,
                                                       std::string_view path);
Result<std::string, std::string> read_pdf_for_preview(const std::string& base,
                                                      std::string_view path,
                                                      const tools::PdfChecker& checker);

// The text of the first title element, trimmed, when it has 1 to 300
// bytes; otherwise the path's last component.
std::string read_page_title(std::string_view html, std::string_view path);

}  // namespace qm::desktop
