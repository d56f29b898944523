// Saving a dashboard's files: the blocking body of the tool that creates a
// dashboard. Every argument is checked, and the page joined, before
// anything is written; replacing a dashboard needs the user's approval for
// the very call. Earlier versions of replaced files go to the project
// trash. A save that fails after it began writing says which files are
// already on disk, so the caller can tell the model what a retry meets.
// Blocks on the file system and the store; any thread. The writes and the
// record's change run under the dashboard's lock (state.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "core/tool.h"
#include "store/store.h"
#include "tools/building_blocks_recipe.h"
#include "tools/dashboard/folder.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

inline constexpr size_t kTransformMaxBytes = 65536;
inline constexpr size_t kRefreshInstructionsMaxChars = 4000;

struct SavedDashboard {
  std::string name;
  std::string page;  // the joined page
  std::optional<RefreshFiles> refresh_files;
  std::optional<std::string> refresh_instructions;  // trimmed
  // {path, folder, sha256, bytes, page_bytes, replaced, previous_version?,
  // previous_files?}
  Json answer;
  Json schema;
  Json data;
  std::vector<std::string> written;  // project-relative, in the order written
};

// Fault injection for tests: asked before each file is written, by its
// name in the dashboard folder; an error stops the save there.
struct SaveFaults {
  std::function<TStatus(std::string_view file)> before_write;
};

// `message` of a failure after files were written, with "; already
// written: " and their paths joined by ", " (unchanged when none were).
std::string with_written_files(std::string message, const std::vector<std::string>& written);

// The call's arguments are read as the tool's input schema gives them;
// `notion_fit` tells whether a Notion tool a recipe names only reads.
TResult<SavedDashboard> save_dashboard_files(const Json& args, const core::ToolContext& ctx,
                                             store::Store& store, const Uuid& project,
                                             const NotionToolFit& notion_fit,
                                             const SaveFaults* faults = nullptr);

}  // namespace qm::tools::dashboard
