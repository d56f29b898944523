// A dashboard's dashboard.html: the template the model writes, checked
// before it is ever joined with data into the page a user sees. The check
// makes sure nothing in the page can load, send or link to anything outside
// itself, finds the head and the placeholders where the page is joined, and
// refuses at the first rule broken with one sentence for the model. Pure
// functions over text, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

inline constexpr size_t kTemplateMaxBytes = 2097152;

enum class DashboardLibrary { charts, layout };

struct LibraryPlaceholder {
  size_t start = 0;  // the "<" of its "<script"
  size_t end = 0;    // just after the ">" of its "</script>"
  DashboardLibrary library = DashboardLibrary::charts;
  bool operator==(const LibraryPlaceholder&) const = default;
};

// Positions are byte offsets into `text`, which the record borrows.
struct CheckedTemplate {
  std::string_view text;
  size_t head_end = 0;  // just after the ">" of the first <head> start tag
  size_t data_start = 0;
  size_t data_end = 0;
  std::vector<LibraryPlaceholder> libraries;  // in template order
};

// Checks the bytes of dashboard.html (at most kTemplateMaxBytes). Before
// the first <head> only a byte-order mark, white space, comments, the
// doctype and <html> may stand, since anything there would run ahead of the
// page's own policy element; every placeholder therefore lies after the
// head's start tag.
Result<CheckedTemplate, Error> check_dashboard_template(std::string_view text);

// The content policy of every joined page.
inline constexpr std::string_view kDashboardCsp =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: "
    "blob:; font-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'";

// The Content-Security-Policy header a preview is served with: scripts in a
// sandbox without an origin, the page's own policy, and the origins that
// may frame it.
std::string preview_csp(std::string_view frame_ancestors);

// The text of the first <title> element, trimmed, when it is 1 to 300
// bytes; character references are left as written.
std::optional<std::string> extract_page_title(std::string_view html);

}  // namespace qm::tools::dashboard
