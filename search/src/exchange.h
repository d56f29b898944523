// What both web tools do around the router's exchange.
#pragma once

#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "base/json.h"
#include "base/result.h"
#include "search/web_tools.h"

namespace qm::search::detail {

// Whether the switch says research is off (none given counts as off).
bool research_off(const WebToolState& state);

// post_firecrawl with the state's account and client; its failure as the
// sentence the model reads, causes included.
// `body` is sent with its members in the order they were added.
Result<Json, std::string> send_to_firecrawl(const WebToolState& state, std::string_view endpoint,
                                            const nlohmann::ordered_json& body,
                                            const CancellationToken& stop);

// The member of an object, or null when the value is no object or lacks it.
const Json* member_of(const Json& value, const char* name);

}  // namespace qm::search::detail
