// The model's two dashboard tools: create_dashboard writes a whole
// dashboard and records how it can refresh, update_dashboard_data replaces
// its data. After each the layout check runs on the new page and its result
// is part of the answer. The tool objects hold only shared handles and
// never change; each call runs on the engine's blocking worker.
#pragma once

#include <memory>

#include "base/uuid.h"
#include "core/tool.h"
#include "store/store.h"
#include "tools/building_blocks_recipe.h"
#include "tools/dashboard/layout.h"
#include "tools/dashboard/recipe_run.h"

namespace qm::tools::dashboard {

// create_dashboard, then update_dashboard_data. `checker` is none when the
// app can't render dashboards; `notion_fit` tells whether a Notion tool a
// recipe names only reads. create_dashboard tries a recipe once on `runner`;
// without one a recipe is saved and told "this app can't run recipes".
core::ToolList register_dashboard_tools(std::shared_ptr<store::Store> store, const Uuid& project,
                                        std::shared_ptr<const LayoutChecker> checker,
                                        NotionToolFit notion_fit,
                                        std::shared_ptr<const RecipeRunner> runner = nullptr);

}  // namespace qm::tools::dashboard
