// The preview and layout-check commands. The first stage of confining the
// path (the project's settings, linked folders, the internal folder) runs
// here for every kind; the readers of Word documents, pages, PDFs and
// dashboards add the second stage when they come, so the refusals the
// interface sees now are the ones it will see then.
#include "desktop/command_bodies.h"
#include "tools/paths.h"
#include "tools/project_config.h"

namespace qm::desktop {
namespace {

struct PreviewPath {
  std::string base;  // canonical: the project folder or a linked folder
  std::string rest;  // the path inside it
};

Result<PreviewPath, std::string> resolve_preview_path(const std::string& root, const std::string& path) {
  auto config = tools::load_project_config(root);
  if (!config.ok()) return Err(config.error().message);
  auto resolved = tools::resolve_user_path(tools::ProjectPaths{root, config->folders}, path);
  if (!resolved.ok()) return Err(resolved.error().message);
  return PreviewPath{std::move(resolved->first), std::move(resolved->second)};
}

Answer file_preview(CommandContext& ctx) {
  auto resolved = resolve_preview_path(text_arg(ctx, "root"), text_arg(ctx, "path"));
  if (!resolved.ok()) return Answer::fail(std::move(resolved).error());
  return Answer::fail(ctx.spec.unavailable);
}

// Dashboards read their stored state, so the store opens first (here, on
// the worker: opening can wait on the keyring for minutes).
Answer dashboard_preview(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return file_preview(ctx);
}

}  // namespace

void install_preview_commands(Dispatcher& dispatcher) {
  for (const char* name : {"preview_docx", "preview_html", "preview_pdf"}) dispatcher.set_body(name, file_preview);
  dispatcher.set_body("preview_dashboard", dashboard_preview);
  dispatcher.set_body("check_dashboard", dashboard_preview);
}

}  // namespace qm::desktop
