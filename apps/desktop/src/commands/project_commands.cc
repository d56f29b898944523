// The project commands: open, list and create projects; link folders and
// change the look; storage, trash and deletion; memory, folders and files.
// Each body runs on a blocking worker and answers its step's record or
// sentence unchanged; the store cell serves the ones that need the project
// memory key or this computer's record of linked folders.
#include <algorithm>
#include <array>

#include "browser/manager.h"
#include "desktop/app/resources.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/projects/project_records.h"
#include "desktop/projects/project_steps.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/python_warmth.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

// Turns the interface's project commands into calls of the matching project steps, and each step's
// result into an Answer. A body reads its arguments, adds the store cell where the step takes one,
// and hands the result to from_step for a JSON record or from_void for a step with nothing to
// return. A few bodies do more around the step: opening a project warms Python, deleting one
// closes its chats' browser pages, saving memory answers a digest, and opening a file first
// refuses dashboard pages.
constexpr const char* kDashboardsOpenInPreview =
    "Dashboards run scripts, so they only open in Quenmoor's preview. Use Show in folder to see "
    "the files.";

// A borrowed pointer: the handle that get returns is gone when this statement ends, so the cell
// lives on only through the state's own hold. Don't keep the pointer beyond the command.
StoreCell* store_cell_of(CommandContext& ctx) {
  return ctx.state.get<StoreCell>(Service::store).get();
}

Answer from_step(StepJson step) {
  if (!step.ok()) return Answer::fail(std::move(step).error());
  return Answer::json(std::move(*step));
}

// Success has no value to carry, so the interface receives a JSON null.
Answer from_void(const Result<void, std::string>& step) {
  if (!step.ok()) return Answer::fail(step.error());
  return Answer::json(nullptr);
}

// Accepts 1 to 64 characters of a-z, 0-9 and hyphen. Capitals fail here, so is_dashboard_page
// lowers the path before asking: "sales-2" passes, "Sales" alone would not.
bool is_dashboard_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// A dashboard's page (dashboards/<name>/dashboard.html, ASCII case ignored):
// it runs scripts, so only the app's own preview may show it.
bool is_dashboard_page(std::string_view path) {
  // Comparison works on a copy with ASCII letters lowered and backslashes turned round, so
  // "Dashboards\Sales\Dashboard.HTML" is compared as "dashboards/sales/dashboard.html". The views
  // in parts point into this string, which must stay unchanged once the splitting starts.
  std::string lower(path);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '\\') c = '/';
  }
  std::array<std::string_view, 3> parts;
  std::string_view rest = lower;
  for (size_t i = 0; i < parts.size(); ++i) {
    const size_t slash = rest.find('/');
    // Demands exactly three parts: a slash must follow the first two and none may follow the
    // third. "dashboards/sales" stops at the second part for want of a slash, and
    // "dashboards/sales/x/y" at the third for having one.
    if ((slash == std::string_view::npos) != (i == parts.size() - 1)) return false;
    // For the last part slash is npos, and substr then takes all that is left.
    parts[i] = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  constexpr std::array<std::string_view, 5> kFiles = {"dashboard.html", "data.json", "schema.json",
                                                      "recipe.json", "transform.py"};
  const bool dashboard_file = parts[0] == "dashboards" && is_dashboard_name(parts[1]) &&
                              std::find(kFiles.begin(), kFiles.end(), parts[2]) != kFiles.end();
  // Of the five names only dashboard.html ends in .html, so "dashboards/sales/data.json" counts as
  // a dashboard file and still gives false.
  return dashboard_file && parts[2].ends_with(".html");
}

Answer project_homes(CommandContext&) { return from_step(project_homes_step()); }

Answer open_project(CommandContext& ctx) {
  auto opened = open_project_step(*store_cell_of(ctx), text_arg(ctx, "path"));
  // Tested before the result is moved into the answer below. A project that failed to open starts
  // no interpreter.
  if (opened.ok()) {
    // A moment after the project opened, so that its first screen is drawn
    // before the interpreter's start competes for the processor.
    python_run_likely(ctx.runtime, ctx.state.get<Resources>(Service::resources)->wasm_exec.string(),
                      std::chrono::seconds(2));
  }
  return from_step(std::move(opened));
}

Answer create_project(CommandContext& ctx) {
  return from_step(create_project_step(*store_cell_of(ctx), text_arg(ctx, "title")));
}

Answer add_project_folder(CommandContext& ctx) {
  // The writable flag is required here: get<bool> throws when the value is not a boolean.
  // update_project_folder takes it as an optional instead, so a call can leave it out.
  return from_step(add_project_folder_step(*store_cell_of(ctx), text_arg(ctx, "root"),
                                           text_arg(ctx, "projectId"), text_arg(ctx, "path"),
                                           ctx.args["writable"].get<bool>()));
}

Answer update_project_folder(CommandContext& ctx) {
  return from_step(update_project_folder_step(*store_cell_of(ctx), text_arg(ctx, "root"),
                                              text_arg(ctx, "projectId"), text_arg(ctx, "name"),
                                              opt_bool_arg(ctx, "writable")));
}

Answer update_project(CommandContext& ctx) {
  // The change is read before the step is called, so an unreadable one is refused with nothing
  // updated.
  auto change = read_project_change(ctx.args["change"]);
  if (!change.ok()) return Answer::fail(std::move(change).error());
  return from_step(update_project_step(*store_cell_of(ctx), text_arg(ctx, "root"),
                                       text_arg(ctx, "projectId"), *change));
}

Answer set_project_image(CommandContext& ctx) {
  return from_step(set_project_image_step(*store_cell_of(ctx), text_arg(ctx, "root"),
                                          text_arg(ctx, "projectId"), text_arg(ctx, "path")));
}

// Storage use and emptying the trash work from the root and project id alone and take no store
// cell.
Answer project_storage_usage(CommandContext& ctx) {
  return from_step(project_storage_usage_step(text_arg(ctx, "root"), text_arg(ctx, "projectId")));
}

Answer empty_project_trash(CommandContext& ctx) {
  return from_step(empty_project_trash_step(text_arg(ctx, "root"), text_arg(ctx, "projectId")));
}

Answer delete_project(CommandContext& ctx) {
  // On success the step returns the deleted project's chats, which are needed for closing their
  // pages. When it fails the body returns first, and the pages stay open.
  auto chats =
      delete_project_step(*store_cell_of(ctx), text_arg(ctx, "root"), text_arg(ctx, "projectId"));
  if (!chats.ok()) return Answer::fail(std::move(chats).error());
  browser::manager::close::close_chat_pages(*chats);
  return Answer::json(nullptr);
}

Answer save_memory(CommandContext& ctx) {
  // The same text goes to the step and into the digest below. Changing it between the two would
  // leave the interface with a revision that doesn't match what it sent.
  const std::string& text = text_arg(ctx, "text");
  auto saved = save_memory_step(*store_cell_of(ctx), text_arg(ctx, "root"),
                                text_arg(ctx, "projectId"), text, text_arg(ctx, "revision"));
  if (!saved.ok()) return Answer::fail(std::move(saved).error());
  // The revision the interface keeps for its next save is the text's digest.
  return Answer::json(tools::sha256_hex(text));
}

Answer open_project_folder(CommandContext& ctx) {
  return from_void(open_project_folder_step(store_cell_of(ctx), text_arg(ctx, "root"),
                                            text_arg(ctx, "projectId"), opt_text_arg(ctx, "name")));
}

// Has no dashboard check, unlike open_file: showing a dashboard's files in the folder is what the
// refusal there tells the user to do.
Answer reveal_file(CommandContext& ctx) {
  return from_void(reveal_file_step(store_cell_of(ctx), text_arg(ctx, "root"),
                                    text_arg(ctx, "projectId"), text_arg(ctx, "path")));
}

Answer open_file(CommandContext& ctx) {
  // Checked before the step, so a path recognised as a dashboard page is never handed on to be
  // opened.
  if (is_dashboard_page(text_arg(ctx, "path"))) return Answer::fail(kDashboardsOpenInPreview);
  return from_void(open_file_step(store_cell_of(ctx), text_arg(ctx, "root"),
                                  text_arg(ctx, "projectId"), text_arg(ctx, "path")));
}

}  // namespace

// The strings are the names the dispatcher knows the commands by, so a change to one must be
// matched by its callers.
void install_project_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("project_homes", project_homes);
  dispatcher.set_body("open_project", open_project);
  dispatcher.set_body("create_project", create_project);
  dispatcher.set_body("add_project_folder", add_project_folder);
  dispatcher.set_body("update_project_folder", update_project_folder);
  dispatcher.set_body("update_project", update_project);
  dispatcher.set_body("set_project_image", set_project_image);
  dispatcher.set_body("project_storage_usage", project_storage_usage);
  dispatcher.set_body("empty_project_trash", empty_project_trash);
  dispatcher.set_body("delete_project", delete_project);
  dispatcher.set_body("save_memory", save_memory);
  dispatcher.set_body("open_project_folder", open_project_folder);
  dispatcher.set_body("reveal_file", reveal_file);
  dispatcher.set_body("open_file", open_file);
}

}  // namespace qm::desktop
