// The type filters of the file picker (`plugin:dialog|open`'s `filters`):
// [{"name": "Images", "extensions": ["png", "jpg"]}, ...]. Read from the
// page's message with caps on every count and length, and turned into the
// glob patterns the picker matches, one per extension and blind to case.
// Pure functions, any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace qm::desktop {

inline constexpr size_t kMaxDialogFilters = 32;
inline constexpr size_t kMaxFilterExtensions = 64;
inline constexpr size_t kMaxFilterNameChars = 200;
inline constexpr size_t kMaxExtensionChars = 32;

struct DialogFilter {
  std::string name;
  std::vector<std::string> patterns;  // "*.[pP][nN][gG]"; "*" for every file
};

// Null or absent (`value` null) reads as no filter. An extension may hold
// letters, digits and "+-_." (a leading "." is dropped), or be "*" alone
// for every file; anything else is refused with a sentence that names the
// argument as the page sent it.
Result<std::vector<DialogFilter>, std::string> read_dialog_filters(const std::string& op,
                                                                   const Json& value);

}  // namespace qm::desktop
