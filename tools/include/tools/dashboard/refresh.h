// The dashboard side of an agent refresh: the prompt of the run, and the
// hook that confines the run to reading the dashboard's sources and
// updating this one dashboard's data. Anything else stops the run on an
// approval card, as the prompt tells the model. The prompt is a pure
// function; the hook holds only its dashboard's name and may be called from
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "core/hook.h"
#include "tools/building_blocks_recipe.h"

namespace qm::tools::dashboard {

// The prompt of an agent refresh of the dashboard `name` titled `title`;
// none without instructions. `recipe_failure` is the recipe's failure text
// when the recipe was tried first.
std::optional<std::string> agent_refresh_prompt(std::string_view name, std::string_view title,
                                                const Json& schema,
                                                const std::optional<std::string>& instructions,
                                                const std::optional<std::string>& recipe_failure);

// The policy hook of an agent refresh run; its chain type name is
// "RefreshScope".
class RefreshScope final : public core::Hook {
 public:
  // `notion_fit` answers whether a Notion tool only reads.
  RefreshScope(std::string name, NotionToolFit notion_fit)
      : name_(std::move(name)), notion_fit_(std::move(notion_fit)) {}

  // Allows turn starts, model calls, the nine reading tools, read-only
  // Notion tools and update_dashboard_data for this dashboard; asks for
  // approval of every other tool call.
  core::HookDecision evaluate(core::HookPoint point, const core::HookContext& ctx) override;

 private:
  std::string name_;  // the dashboard's folder name
  NotionToolFit notion_fit_;
};

}  // namespace qm::tools::dashboard
