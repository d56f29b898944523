// The Word preview pane's commands: the preview of a project document and
// the save of the decisions the user took in it. Both bodies run on a
// blocking worker (the command table says so); the save passes through the
// same save path as edit_docx, with the process's one file guard.
#include "desktop/commands/command_bodies.h"
#include "desktop/projects/project_files.h"
#include "desktop/turns/turn_setup.h"
#include "docx_tools/preview.h"
#include "tools/project_config.h"

namespace qm::desktop {
namespace {

// A preview shows the outermost sentence only: the causes are the system's
// and the archive reader's words, not the user's.
Answer preview_docx(CommandContext& ctx) {
  auto resolved = resolve_preview_path(text_arg(ctx, "root"), text_arg(ctx, "path"));
  if (!resolved.ok()) return Answer::fail(std::move(resolved).error());
  auto preview =
      docx_tools::build_docx_preview(*process_docx_guard(), resolved->first, resolved->second);
  if (!preview.ok()) return Answer::fail(preview.error().message);
  return Answer::json(OrderedJson::parse(docx_tools::docx_preview_json(*preview)));
}

// A failed save shows its whole chain, so an operating-system error under a
// sentence of the save path reaches the user.
Answer save_docx_decisions(CommandContext& ctx) {
  const std::string& root = text_arg(ctx, "root");
  auto config = tools::load_project_config(root);
  if (!config.ok()) return Answer::fail(config.error().message);
  auto decisions = docx_tools::read_pane_decisions(ctx.args["decisions"]);
  if (!decisions.ok()) return Answer::fail(std::move(decisions).error());
  const tools::ProjectPaths project{root, config->folders};
  auto saved = docx_tools::apply_preview_decisions(*process_docx_guard(), project,
                                                   text_arg(ctx, "path"), text_arg(ctx, "sha256"),
                                                   *decisions, ctx.args["overwrite"].get<bool>());
  if (!saved.ok()) return Answer::fail(saved.error().full_text());
  return Answer::json(OrderedJson::parse(docx_tools::saved_decisions_json(*saved)));
}

}  // namespace

void install_docx_preview_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("preview_docx", preview_docx);
  dispatcher.set_body("save_docx_decisions", save_docx_decisions);
}

}  // namespace qm::desktop
