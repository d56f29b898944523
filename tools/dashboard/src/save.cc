/*
 * Checks a dashboard as a whole and then saves its files, so that bad input is refused before the
 * first of them is written. save_dashboard_files parses the schema, data and recipe, checks the
 * template and builds the page once; after that it takes the dashboard's lock, puts the files in
 * place one by one and updates the stored state. The writes are not one transaction: Written keeps
 * the paths done so far, and a later error names them. What was replaced or moved to the trash is
 * listed in the answer.
 */
#include "tools/dashboard/save.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/strict_json.h"
#include "base/unicode.h"
#include "tools/atomic_write.h"
#include "tools/dashboard/data.h"
#include "tools/dashboard/page.h"
#include "tools/dashboard/recipe.h"
#include "tools/dashboard/schema.h"
#include "tools/dashboard/state.h"
#include "tools/dashboard/template.h"
#include "tools/file_tools.h"
#include "tools/paths.h"
#include "tools/text.h"
#include "tools/tool_frame.h"
#include "tools/trash.h"

namespace qm::tools::dashboard {
namespace {

namespace fs = std::filesystem;

// A member of another type than text counts as missing.
std::string text_arg(const Json& args, std::string_view key) {
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// `name` is a view and must point at text that outlives the list; the names used here are
// literals.
struct FileToWrite {
  std::string_view name;
  std::string text;
};

// The files put in place so far, for a failure after the first of them.
class Written {
 public:
  explicit Written(std::string folder) : folder_(std::move(folder)) {}
  // Paths are kept in the form shown to the user, such as dashboards/sales/data.json.
  void add(std::string_view file) { paths_.push_back(folder_ + "/" + std::string(file)); }
  const std::vector<std::string>& paths() const { return paths_; }
  // Only the message changes; the error's other members pass through, and with nothing written the
  // message stays as it was.
  Error mend(Error error) const {
    error.message = with_written_files(std::move(error.message), paths_);
    return error;
  }

 private:
  std::string folder_;
  std::vector<std::string> paths_;
};

}  // namespace

// "disk full" with two files done becomes "disk full; already written:
// dashboards/sales/dashboard.html, dashboards/sales/schema.json".
std::string with_written_files(std::string message, const std::vector<std::string>& written) {
  if (written.empty()) return message;
  message += "; already written: ";
  for (size_t i = 0; i < written.size(); ++i) {
    if (i > 0) message += ", ";
    message += written[i];
  }
  return message;
}

// `faults` may be null. When it has a before_write, that is called ahead of each file, and an
// error from it ends the save just as a failed write does.
TResult<SavedDashboard> save_dashboard_files(const Json& args, const core::ToolContext& ctx,
                                             store::Store& store, const Uuid& project,
                                             const NotionToolFit& notion_fit,
                                             const SaveFaults* faults) {
  auto name = check_dashboard_name(args);
  if (!name) return Err(std::move(name).error());
  // The files go under dashboards/ in the project, so a linked folder of that name would make one
  // path mean two places.
  for (const auto& folder : ctx.scope.linked_folders) {
    if (folder.name == "dashboards") {
      return Err(Error::plain(
          "a linked folder is called \"dashboards\", so dashboards can't be saved; ask the user "
          "to rename that folder in the project"));
    }
  }

  const std::string template_text = text_arg(args, "template");
  // Only this test trims; the stored file, its hash and its byte count use the template exactly as
  // given.
  if (unicode::trim_white_space(template_text).empty())
    return Err(Error::plain("template must not be empty"));
  auto checked = check_dashboard_template(template_text);
  if (!checked) return Err(std::move(checked).error());

  auto schema = parse_dashboard_schema(text_arg(args, "schema"));
  if (!schema) return Err(std::move(schema).error());

  auto data = parse_strict_json(text_arg(args, "data"));
  if (!data) {
    Error error = Error::plain("data isn't valid JSON");
    error.cause = data.error().message;
    return Err(std::move(error));
  }
  if (auto matches = check_data_against_schema(*schema, *data); !matches) {
    return Err(std::move(matches).error());
  }

  const std::string recipe_text = text_arg(args, "recipe");
  const std::string transform = text_arg(args, "transform");
  // Blank text counts as absent, so a recipe of spaces beside a real transform is refused as a
  // transform without a recipe.
  const bool has_recipe = !unicode::trim_white_space(recipe_text).empty();
  const bool has_transform = !unicode::trim_white_space(transform).empty();
  std::optional<RefreshFiles> refresh_files;
  std::optional<Json> recipe_json;
  if (has_recipe && !has_transform) {
    return Err(Error::plain("a recipe needs a transform that turns its results into data.json"));
  }
  if (has_transform && !has_recipe) {
    return Err(Error::plain("a transform needs a recipe that fetches what it reads"));
  }
  if (has_recipe) {
    if (transform.size() > kTransformMaxBytes) {
      return Err(
          Error::plain("transform exceeds 64 KB; keep it to reshaping the recipe's results"));
    }
    auto recipe = parse_recipe(recipe_text, notion_fit);
    if (!recipe) return Err(std::move(recipe).error());
    // Parsed a second time for another use: the typed recipe goes back to the caller in
    // refresh_files, while this JSON is what recipe.json is written from.
    auto parsed = parse_strict_json(recipe_text);
    if (!parsed) return Err(Error::plain("recipe.json isn't valid JSON"));
    recipe_json = std::move(*parsed);
    refresh_files = RefreshFiles{std::move(*recipe), transform};
  }

  std::optional<std::string> instructions;
  if (const std::string given(unicode::trim_white_space(text_arg(args, "refresh_instructions")));
      !given.empty()) {
    if (utf8_count(given) > kRefreshInstructionsMaxChars) {
      return Err(Error::plain("refresh_instructions must be 4000 characters or fewer"));
    }
    instructions = given;
  }

  // One moment serves both the page and the stored state, so the two can't disagree about the age
  // of the data. The cast is needed because the system clock's own tick differs between platforms.
  const std::string saved_at = rfc3339_text(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  // Built before the writes, so a page that can't be assembled leaves the existing files as they
  // are.
  auto page = assemble_dashboard_page(*checked, *data, saved_at);
  if (!page) return Err(std::move(page).error());

  std::vector<FileToWrite> files;
  files.push_back({"dashboard.html", template_text});
  files.push_back({"schema.json", dashboard_json_text(*schema)});
  files.push_back({"data.json", dashboard_json_text(*data)});
  // Every reader of the folder refuses a data.json over its limit, so such
  // a dashboard would never open again.
  if (auto size = check_data_size(files.back().text.size()); !size) {
    return Err(std::move(size).error());
  }
  if (recipe_json) {
    files.push_back({"recipe.json", dashboard_json_text(*recipe_json)});
    files.push_back({"transform.py", transform});
  }

  auto replacing = approval_for_replace(ctx, args);
  if (!replacing) return Err(Error::plain(replacing.error()));

  const std::string shown_folder = "dashboards/" + *name;
  auto html_path =
      resolve_new_file_path(ProjectPaths{ctx.scope.root, {}}, shown_folder + "/dashboard.html");
  if (!html_path) return Err(std::move(html_path).error());
  const std::string folder = fs::path(*html_path).parent_path().string();

  // A layout check or a data replacement of this dashboard waits for the
  // whole save, and the record keeps both their fields.
  auto held = dashboard_locks().lock(project, *name);
  // Without replace the folder must be empty. Looking only after the lock is held keeps another
  // save of the same name from filling it between this test and the writes.
  if (!*replacing) {
    std::error_code ec;
    fs::directory_iterator listing(folder, ec);
    if (ec) return Err(io_error_at(Error::from_errno(ec.value()), folder));
    if (listing != fs::directory_iterator()) {
      return Err(Error::plain(shown_folder +
                              " already exists; choose another name, or set replace to true to "
                              "replace it"));
    }
  }

  Written written(shown_folder);
  Json previous_files = Json::object();
  // Files that are already in place stay there when a later one fails; nothing is rolled back,
  // which is why the errors in this loop go through mend.
  for (const auto& file : files) {
    const std::string target = folder + "/" + std::string(file.name);
    if (faults && faults->before_write) {
      if (auto injected = faults->before_write(file.name); !injected) {
        return Err(written.mend(std::move(injected).error()));
      }
    }
    std::error_code ec;
    // symlink_status doesn't follow links, so a link at the target counts as "isn't a file" and is
    // refused; nothing is written through it.
    const fs::file_status status = fs::symlink_status(target, ec);
    if (!fs::exists(status)) {
      if (auto put = write_new_file_atomically(target, file.text); !put) {
        return Err(written.mend(std::move(put).error()));
      }
    } else if (!fs::is_regular_file(status)) {
      return Err(written.mend(
          Error::plain(shown_folder + "/" + std::string(file.name) + " isn't a file")));
    } else {
      auto previous = replace_file_keeping_previous(ctx.scope.root, target, file.text);
      if (!previous) return Err(written.mend(std::move(previous).error()));
      previous_files[std::string(file.name)] = std::move(*previous);
    }
    written.add(file.name);
  }
  // A dashboard saved without a recipe must not keep the one from its earlier version. This runs
  // after the writes, so a failed write leaves the old recipe where it was.
  if (!recipe_json) {
    for (std::string_view stale : {"recipe.json", "transform.py"}) {
      const std::string target = folder + "/" + std::string(stale);
      std::error_code ec;
      if (!fs::is_regular_file(fs::symlink_status(target, ec))) continue;
      auto trashed = move_to_project_trash(ctx.scope.root, target);
      if (!trashed) return Err(written.mend(std::move(trashed).error()));
      previous_files[std::string(stale)] = std::move(*trashed);
    }
  }

  // Comes last, so data_as_of moves on only once the files are in place. The state is loaded first
  // and one field is changed, which keeps its other fields.
  auto state = load_dashboard_state(store, project, *name);
  if (!state) return Err(written.mend(store_failure(state.error())));
  state->data_as_of = saved_at;
  if (auto saved = save_dashboard_state(store, project, *name, *state); !saved) {
    return Err(written.mend(store_failure(saved.error())));
  }

  // sha256 and bytes describe the template, page_bytes the assembled page. "replaced" is also true
  // when just an old recipe went to the trash.
  Json answer = {
      {"path", shown_folder + "/dashboard.html"},
      {"folder", shown_folder},
      {"sha256", sha256_hex(template_text)},
      {"bytes", template_text.size()},
      {"page_bytes", page->size()},
      {"replaced", !previous_files.empty()},
  };
  // Must be read before previous_files is moved into the answer below.
  if (auto html = previous_files.find("dashboard.html"); html != previous_files.end()) {
    answer["previous_version"] = *html;
  }
  if (!previous_files.empty()) answer["previous_files"] = std::move(previous_files);

  return SavedDashboard{*name,
                        std::move(*page),
                        std::move(refresh_files),
                        instructions,
                        std::move(answer),
                        std::move(*schema),
                        std::move(*data),
                        written.paths()};
}

}  // namespace qm::tools::dashboard
