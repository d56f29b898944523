/*
 * Settles which web tools are offered by asking the switch once; the tools keep that switch and
 * ask it again at each call.
 */
#include "search/web_tools.h"

namespace qm::search {

core::ToolList web_tools(std::shared_ptr<router::RouterAuth> router, WebResearchSwitch web_switch,
                         std::shared_ptr<core::EventSink> log,
                         std::shared_ptr<router::HttpClient> client) {
  if (!web_switch || !(*web_switch)()) return {};
  // Copies the pointers rather than moving them, because it runs twice.
  auto state = [&] {
    return std::make_shared<const WebToolState>(WebToolState{web_switch, log, router, client});
  };
  return {make_web_search_tool(state()), make_read_web_page_tool(state())};
}

}  // namespace qm::search
