/*
 * Reads a dashboard's files from its folder under dashboards/ and checks them before other code
 * uses them. The loaders share one capped reader that returns only valid UTF-8, then parse and
 * cross-check: the template first, then the schema, then the data against that schema. The refresh
 * files are loaded apart from these, because a dashboard may have none. The name rules here also
 * serve the reverse trip, from a file's path back to the dashboard it belongs to.
 */
#include "tools/dashboard/folder.h"

#include <filesystem>
#include <vector>

#include "base/file_ops.h"
#include "base/strict_json.h"
#include "base/unicode.h"
#include "tools/dashboard/page.h"
#include "tools/dashboard/schema.h"
#include "tools/dashboard/template.h"
#include "tools/paths.h"

namespace qm::tools::dashboard {
namespace {

std::string dashboard_file_path(std::string_view name, std::string_view file) {
  return "dashboards/" + std::string(name) + "/" + std::string(file);
}

}  // namespace

// The limit itself still passes; only a larger size is refused. The message shows the size to one
// decimal, so 9437184 bytes reads as 9.0 MB.
TStatus check_data_size(uint64_t bytes) {
  if (bytes <= kDataMaxBytes) return {};
  return Err(Error::plain("the new data.json is " + megabytes_text(bytes) +
                          " MB, over the 8 MB limit; aggregate the data (monthly totals, top "
                          "10) instead of embedding raw rows"));
}

Error store_failure(const store::StoreError& error) { return Error::plain(error.full_text()); }

// A name becomes a single folder name, so the allowed characters leave out dots, separators and
// capitals. A hyphen may not come first or last, but may repeat inside: a--b passes, -a and a-
// don't.
bool is_dashboard_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

TResult<std::string> check_dashboard_name(const Json& args) {
  const auto found = args.is_object() ? args.find("name") : args.end();
  if (!args.is_object() || found == args.end() || !found->is_string()) {
    return Err(Error::plain("missing name"));
  }
  const std::string& name = found->get_ref<const std::string&>();
  if (!is_dashboard_name(name)) {
    return Err(Error::plain(
        "name must be 1 to 64 lower-case letters, digits and hyphens, for example \"sales-2026\""));
  }
  return name;
}

// Resolves the path, opens it as a regular file and reads at most limit bytes. A file over the
// limit is an error, never a shortened text, so callers don't parse half a document. Messages show
// the project-relative path rather than the resolved one.
TResult<std::string> read_dashboard_file(const std::string& root, std::string_view name,
                                         std::string_view file, uint64_t limit) {
  const std::string shown = dashboard_file_path(name, file);
  // Dashboards live under the project's own root only, never a linked folder.
  auto path = resolve_project_path(ProjectPaths{root, {}}, shown);
  if (!path) return Err(Error::wrap(shown + " can't be found", path.error()));
  auto fd = file_ops().open_regular(*path);
  if (!fd) return Err(from_file_error(fd.error()));
  auto bytes = file_ops().read_capped(fd->get(), limit);
  if (!bytes) {
    if (bytes.error() == FileOpsErrc::over_cap) return Err(Error::plain(shown + " is too large"));
    return Err(Error::wrap(shown + " isn't UTF-8 text", from_file_error(bytes.error())));
  }
  if (!unicode::is_valid(*bytes)) return Err(Error::plain(shown + " isn't UTF-8 text"));
  return std::move(*bytes);
}

TResult<DashboardFiles> load_dashboard_files(const std::string& root, std::string_view name) {
  if (!is_dashboard_name(name)) return Err(Error::plain("not a dashboard name"));
  auto html = read_dashboard_file(root, name, "dashboard.html", kTemplateMaxBytes);
  if (!html) return Err(std::move(html).error());
  // Only the verdict is used here. The offsets the check finds are dropped, and
  // replace_dashboard_data checks the text again to get them.
  if (auto checked = check_dashboard_template(*html); !checked) return Err(checked.error());
  auto schema_text = read_dashboard_file(root, name, "schema.json", kSmallFileMaxBytes);
  if (!schema_text) return Err(std::move(schema_text).error());
  auto schema = parse_dashboard_schema(*schema_text);
  if (!schema) return Err(std::move(schema).error());
  return DashboardFiles{std::move(*html), std::move(*schema)};
}

TResult<DashboardData> read_dashboard_data(const std::string& root, std::string_view name) {
  auto files = load_dashboard_files(root, name);
  if (!files) return Err(std::move(files).error());
  auto text = read_dashboard_file(root, name, "data.json", kDataMaxBytes);
  if (!text) return Err(std::move(text).error());
  auto data = parse_strict_json(*text);
  if (!data) {
    Error error = Error::plain("data.json isn't valid JSON");
    error.cause = data.error().message;
    return Err(std::move(error));
  }
  // The schema is applied on reading as well as on saving, since either file may have changed on
  // disk since the last save.
  if (auto checked = check_data_against_schema(files->schema, *data); !checked) {
    return Err(checked.error());
  }
  return DashboardData{std::move(files->html), std::move(files->schema), std::move(*data)};
}

// Tells three cases apart: an empty optional when the folder doesn't resolve or has no
// recipe.json, an error when a recipe is there but it or its transform can't be used, and both
// files otherwise. A recipe without a transform.py is therefore an error, not a dashboard without
// refresh.
TResult<std::optional<RefreshFiles>> load_refresh_files(const std::string& root,
                                                        std::string_view name,
                                                        const NotionToolFit& notion_fit) {
  const std::string folder = "dashboards/" + std::string(name);
  auto resolved = resolve_project_path(ProjectPaths{root, {}}, folder);
  if (!resolved) return std::optional<RefreshFiles>();
  std::error_code code;
  // The link itself is looked at, not its target, so a dangling recipe.json goes on to the read
  // below and is reported instead of passing for absent.
  if (!std::filesystem::exists(std::filesystem::symlink_status(*resolved + "/recipe.json", code))) {
    return std::optional<RefreshFiles>();
  }
  auto recipe_text = read_dashboard_file(root, name, "recipe.json", kSmallFileMaxBytes);
  if (!recipe_text) return Err(std::move(recipe_text).error());
  auto recipe = parse_recipe(*recipe_text, notion_fit);
  if (!recipe) {
    // The file's path is put before the parser's message, and the cause is carried over by hand
    // because this builds a new error.
    Error error = Error::plain(folder + "/recipe.json: " + recipe.error().message);
    error.cause = recipe.error().cause;
    return Err(std::move(error));
  }
  auto transform = read_dashboard_file(root, name, "transform.py", kSmallFileMaxBytes);
  if (!transform) return Err(std::move(transform).error());
  // A transform of nothing but white space counts as empty.
  if (unicode::trim_white_space(*transform).empty())
    return Err(Error::plain("transform must not be empty"));
  return std::optional<RefreshFiles>(RefreshFiles{std::move(*recipe), std::move(*transform)});
}

// Undoes dashboard_file_path for the files a dashboard is made of: both
// dashboards/sales-2026/data.json and dashboards\sales-2026\data.json give sales-2026. The path
// has to be relative to the project and exactly three components long.
std::optional<std::string> dashboard_name_from_path(std::string_view path) {
  // The interface may hand over a path written with either separator; no
  // dashboard name or file name holds a backslash, so reading one as a
  // separator can't make a real file's path name a dashboard.
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  const std::vector<PathComponent> components = split_path(slashed);
  if (components.size() != 3) return std::nullopt;
  for (const auto& component : components) {
    if (component.kind != ComponentKind::normal || !unicode::is_valid(component.text)) {
      return std::nullopt;
    }
  }
  const std::string& file = components[2].text;
  // These are the five files the loaders above read. One they start to read has to be added here
  // too, or its path won't lead back to the dashboard.
  if (components[0].text != "dashboards" ||
      (file != "dashboard.html" && file != "schema.json" && file != "data.json" &&
       file != "recipe.json" && file != "transform.py")) {
    return std::nullopt;
  }
  if (!is_dashboard_name(components[1].text)) return std::nullopt;
  return components[1].text;
}

}  // namespace qm::tools::dashboard
