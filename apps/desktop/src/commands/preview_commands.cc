// The preview and layout-check commands. The first stage of confining the
// path (the project's settings, linked folders, the internal folder) runs
// here for dashboards; their readers add the second stage when they
// come, so the refusals the interface sees now are the ones it will see
// then. Word documents have their bodies in docx_preview_commands.cc.
#include "desktop/commands/command_bodies.h"
#include "desktop/previews/html_preview.h"
#include "desktop/projects/project_files.h"

namespace qm::desktop {
namespace {

const tools::PdfChecker& preview_pdf_checker() {
  static const auto checker = tools::file_guard_pdf_checker();
  return *checker;
}

Answer page_preview(CommandContext& ctx) {
  auto resolved = resolve_preview_path(text_arg(ctx, "root"), text_arg(ctx, "path"));
  if (!resolved) return Answer::fail(std::move(resolved).error());
  auto preview = read_page_for_preview(resolved->first, resolved->second);
  if (!preview) return Answer::fail(std::move(preview).error());
  return Answer::json(preview->to_json());
}

Answer pdf_preview(CommandContext& ctx) {
  auto resolved = resolve_preview_path(text_arg(ctx, "root"), text_arg(ctx, "path"));
  if (!resolved) return Answer::fail(std::move(resolved).error());
  auto bytes = read_pdf_for_preview(resolved->first, resolved->second, preview_pdf_checker());
  if (!bytes) return Answer::fail(std::move(bytes).error());
  return Answer::raw(std::vector<uint8_t>(bytes->begin(), bytes->end()));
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
  dispatcher.set_body("preview_html", page_preview);
  dispatcher.set_body("preview_pdf", pdf_preview);
  dispatcher.set_body("preview_dashboard", dashboard_preview);
  dispatcher.set_body("check_dashboard", dashboard_preview);
}

}  // namespace qm::desktop
