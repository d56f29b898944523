/*
 * Answers whether research is on by reading the setting afresh, with nothing cached.
 */
#include "search/web_tools.h"

namespace qm::search {

bool web_research_enabled(store::Store& store) {
  auto value = store.kv_get(kWebResearchKey);
  return value.ok() && *value && **value == "on";
}

WebResearchSwitch web_research_gate(std::shared_ptr<store::Store> store) {
  // The lambda shares ownership of the store; a null store reads as off.
  return std::make_shared<const std::function<bool()>>(
      [store = std::move(store)] { return store && web_research_enabled(*store); });
}

}  // namespace qm::search
