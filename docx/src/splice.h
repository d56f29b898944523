// Building an edited word/document.xml from its rewrites.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/self_check.h"

namespace qm::docx {

// Sorts `rewrites` by start and splices them into `xml`, every other byte
// copied as it was; nothing when one starts before the previous one ends.
std::optional<std::string> splice_rewrites(std::string_view xml, std::vector<Rewrite>& rewrites);

}  // namespace qm::docx
