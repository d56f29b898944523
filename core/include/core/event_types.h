// The `type` text of every event variant, in the variant's order: the
// stored form of an event names its variant by this text.
#pragma once

#include <span>
#include <string_view>

namespace qm::core {

std::span<const std::string_view> event_type_texts();

}  // namespace qm::core
