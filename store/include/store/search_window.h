// The search of the interface with the one setting its two-character path
// depends on, for the tests that must reach the index behind it.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "store/search_index.h"

namespace qm::store {

// How many of each chat's newest events a two-character query is looked
// for in first: a common pair has its hits there, and only a pair that does
// not is worth the index's term list.
inline constexpr int64_t kPairRecentWindow = 128;

// search_events, looking first at each chat's newest `recent_window` events.
Result<std::vector<SearchHit>, StoreError> search_events_within(Connection& db,
                                                                const Uuid& project_id,
                                                                std::string_view query,
                                                                uint32_t limit,
                                                                int64_t recent_window);

}  // namespace qm::store
