// The joined page: a checked dashboard.html with the fixed head elements,
// its content policy, the script that takes WebRTC away before any of the
// dashboard's scripts runs, the built-in libraries in their placeholders and
// the data as JSON in its placeholder. It is the only form in which a
// dashboard reaches a screen. Also the measured copy of a joined page that
// the layout check shows. Pure functions over text, safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "tools/dashboard/libraries.h"
#include "tools/dashboard/template.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

inline constexpr size_t kPageMaxBytes = 10485760;

// A size as the size refusals give it: megabytes of 1,048,576 bytes with
// one decimal, so a text just over a limit still reads as over it.
std::string megabytes_text(size_t bytes);

// The data's compact JSON text with every "<", ">" and "&" written as a
// \u escape, so that no text in the data can close its element or open a
// comment.
TResult<std::string> dashboard_data_json(const Json& data);

// Joins the page; `data` has passed the schema check, `as_of` is the time
// the caller records for the data. Fails over kPageMaxBytes.
TResult<std::string> assemble_dashboard_page(
    const CheckedTemplate& checked, const Json& data, const std::optional<std::string>& as_of,
    const LibraryTexts& libraries = builtin_library_texts());

// The copy of a joined page with the measuring script and its nonce (ASCII
// letters and digits) right after the page's policy element, so it runs
// before every other script of the page.
TResult<std::string> page_with_layout_check(std::string_view page, std::string_view nonce);

}  // namespace qm::tools::dashboard
