// The built-in libraries a dashboard template asks for with an empty
// placeholder: `layout`, the mobile-first stylesheet, and `charts`, the
// pinned chart library followed by the helper script that publishes the
// page's data and formatters as the global Quenmoor. Also the measuring
// script of the layout check. All of them are compiled in, and the build
// refuses a text that would end its inline element early. Constants and
// pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tools/dashboard/template.h"

namespace qm::tools::dashboard {

// The whole element each library's placeholder is replaced by: a <style>
// element for layout, one <script> element with the chart library, a line
// feed and the helper for charts.
struct LibraryTexts {
  std::string_view charts;
  std::string_view layout;
  std::string_view of(DashboardLibrary library) const {
    return library == DashboardLibrary::charts ? charts : layout;
  }
};
const LibraryTexts& builtin_library_texts();

struct LibraryReplacement {
  size_t start = 0;  // the placeholder's, in the template
  size_t end = 0;
  std::string_view text;
  bool operator==(const LibraryReplacement&) const = default;
};

// One replacement for each placeholder, in the same order; a library
// placed twice is given twice.
std::vector<LibraryReplacement> builtin_dashboard_library(
    const std::vector<LibraryPlaceholder>& placeholders,
    const LibraryTexts& texts = builtin_library_texts());

// The measuring script of the layout check, with "__QUENMOOR_NONCE__"
// where its nonce goes.
extern const std::string_view kLayoutCheckScript;

}  // namespace qm::tools::dashboard
