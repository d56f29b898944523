// A dashboard's folder, dashboards/<name>/ directly under the project's own
// root (never in a linked folder): the name rule, reading its files with
// their size limits, and loading the template, schema and data with the
// checks every reader repeats. Each reader fails at its first problem with
// one sentence. The readers block on the file system; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/store.h"
#include "tools/dashboard/recipe.h"
#include "tools/error.h"

namespace qm::tools::dashboard {

inline constexpr uint64_t kDataMaxBytes = 8388608;
inline constexpr uint64_t kSmallFileMaxBytes = 65536;  // schema, recipe, transform

// Refuses a data.json text of more than kDataMaxBytes before it is
// written: every reader of the folder would refuse the dashboard after.
TStatus check_data_size(uint64_t bytes);

// The store's failure as the dashboard functions answer it.
Error store_failure(const store::StoreError& error);

// 1 to 64 bytes of a-z, 0-9 and "-", neither first nor last a hyphen.
bool is_dashboard_name(std::string_view name);
// The `name` argument of a tool call: "missing name" unless it is a string,
// the name-rule sentence unless it is a dashboard name.
TResult<std::string> check_dashboard_name(const Json& args);

// The text of dashboards/<name>/<file> under `root`, at most `limit` bytes
// of UTF-8.
TResult<std::string> read_dashboard_file(const std::string& root, std::string_view name,
                                         std::string_view file, uint64_t limit);

struct DashboardFiles {
  std::string html;  // passed the template check
  Json schema;       // passed the schema reader
};
struct DashboardData {
  std::string html;
  Json schema;
  Json data;  // matches the schema
};
TResult<DashboardFiles> load_dashboard_files(const std::string& root, std::string_view name);
TResult<DashboardData> read_dashboard_data(const std::string& root, std::string_view name);

struct RefreshFiles {
  Recipe recipe;
  std::string transform;  // as written, untrimmed
};
// None when the dashboard has no recipe.json (or no folder); else its
// recipe and transform.py, with their checks.
TResult<std::optional<RefreshFiles>> load_refresh_files(const std::string& root,
                                                        std::string_view name,
                                                        const NotionToolFit& notion_fit);

// The dashboard a project-relative path (either separator) names a file
// of, or none.
std::optional<std::string> dashboard_name_from_path(std::string_view path);

}  // namespace qm::tools::dashboard
