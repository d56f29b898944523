// The preview and layout-check commands. The first stage of confining the
// path (the project's settings, linked folders, the internal folder) runs
// here for dashboards; their readers add the second stage when they
// come, so the refusals the interface sees now are the ones it will see
// then. Pages and PDFs have their bodies in html_preview.cc, Word
// documents in docx_preview_commands.cc.
#include "desktop/command_bodies.h"
#include "desktop/html_preview.h"
#include "desktop/project_files.h"

namespace qm::desktop {
namespace {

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
  install_page_preview_commands(dispatcher);
  dispatcher.set_body("preview_dashboard", dashboard_preview);
  dispatcher.set_body("check_dashboard", dashboard_preview);
}

}  // namespace qm::desktop
