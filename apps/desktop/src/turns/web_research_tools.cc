#include "desktop/turns/web_research_tools.h"

#include "search/web_tools.h"

namespace qm::desktop {

core::ToolList web_research_tools(std::shared_ptr<store::Store> store,
                                  std::shared_ptr<router::RouterAuth> router,
                                  std::shared_ptr<core::EventSink> log) {
  search::WebResearchSwitch web_switch = search::web_research_gate(std::move(store));
  if (!(*web_switch)()) return {search::make_request_web_research_tool()};
  // Asked again inside: a setting turned off in between gives no tools
  // rather than tools that refuse every call.
  core::ToolList tools = search::web_tools(std::move(router), web_switch, std::move(log));
  if (tools.empty()) tools.push_back(search::make_request_web_research_tool());
  return tools;
}

}  // namespace qm::desktop
