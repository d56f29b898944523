// Path helpers of the tool host's confinement that the engine's card
// builder shares: paths as slash-separated text and the canonical roots of a
// project scope. Safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_scope.h"

namespace qm::core {

// The path as UTF-8 text to show: every byte that is not text becomes U+FFFD
// and a backslash stays, being part of a name on Linux.
std::string slash_path(std::string_view path);

struct CanonicalRoot {
  std::filesystem::path path;       // absolute, links resolved
  std::optional<std::string> name;  // the linked folder's name; none for the project folder
};

// The project folder's root first, then one per linked folder in order; a
// folder that cannot be opened or resolved is left out silently.
std::vector<CanonicalRoot> canonical_roots(const ProjectScope& scope);

}  // namespace qm::core
