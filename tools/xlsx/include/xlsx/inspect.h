// The gate every produced workbook passes before it is written into a
// project: a plain package of XML parts and images, no macros, no links
// outside the package, formulas over its own cells with the allowed
// functions only. Accepts with the package's stored (normalised) bytes,
// re-read and passed by the file guard, or refuses with one sentence naming
// the first rule that failed. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "xlsx/reader.h"

namespace qm::xlsx {

// The normalised package, or the first refusal (some as a context above
// their cause: "workbook part {name}", "workbook failed the file guard").
XResult<std::string> inspect_workbook(std::string_view bytes);

// PNG, JPEG, WebP, GIF, BMP, TIFF, placeable WMF or EMF, by content alone.
bool is_plain_image(std::string_view content);

}  // namespace qm::xlsx
