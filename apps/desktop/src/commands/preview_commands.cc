// The preview and layout-check commands. Word documents have their bodies
// in docx_preview_commands.cc.
#include "core/digests.h"
#include "desktop/app/worker_failure.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/previews/dashboards.h"
#include "desktop/previews/html_preview.h"
#include "desktop/previews/layout_check.h"
#include "desktop/projects/project_files.h"
#include "tools/dashboard/layout.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

// Supplies the bodies of four commands: three load something for the interface to show, and the
// fourth measures a dashboard's layout and stores the result. Page and PDF previews resolve root
// and path first and read only what that gives; the dashboard bodies load through an opened store
// instead. The check runs as a chain of blocking jobs around the measuring, all under one stop
// token. A step's failure is passed on in its own words.
const tools::PdfChecker& preview_pdf_checker() {
  // Built on the first call and kept for the rest of the process, so the returned reference
  // outlives the call. C++ guards this initialisation when several workers arrive at once.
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
  // The answer is the file's bytes themselves, not JSON, so they are copied into a plain byte
  // vector.
  return Answer::raw(std::vector<uint8_t>(bytes->begin(), bytes->end()));
}

// Dashboards read their stored state, so the store opens first (here, on
// the worker: opening can wait on the keyring for minutes).
Answer dashboard_preview(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto loaded = load_dashboard_preview(**store, text_arg(ctx, "root"), text_arg(ctx, "path"));
  if (!loaded.ok()) return Answer::fail(std::move(loaded).error());
  auto dashboards = ctx.state.get<Dashboards>(Service::dashboards);
  // Only a page that loaded gets this far, so a failed load registers nothing. The answer is
  // whatever registration returns.
  return Answer::json(register_dashboard_preview(*dashboards, std::move(*loaded)));
}

// For outcomes that are not ok: a panic gives its own text, and anything else is told as
// cancelled.
std::string failure_of(const StepOutcome<Result<PreviewPage, std::string>>& outcome) {
  return outcome.is_panicked() ? outcome.panic_text() : std::string(kWorkCancelled);
}

// Runs as a long task: the page loads on a blocking worker, the measuring
// waits here, holding no bounded worker while it does.
Answer dashboard_check(CommandContext& ctx) {
  namespace dash = tools::dashboard;
  const CancellationToken stop = ctx.runtime.stopping();
  // Two results are nested here: the outer says whether the job ran to its end, the inner whether
  // the store opened. Both are checked before the value is used.
  auto store = ctx.runtime.run_blocking([&ctx] { return open_store(ctx); }, stop);
  if (!store.ok()) {
    return Answer::fail("Check task failed: " +
                        (store.is_panicked() ? store.panic_text() : std::string(kWorkCancelled)));
  }
  if (!store.value().ok()) return Answer::fail(std::move(store.value()).error());
  auto db = *store.value();
  const std::string root = text_arg(ctx, "root"), path = text_arg(ctx, "path");
  auto loaded = ctx.runtime.run_blocking(
      [db, root, path] { return load_dashboard_preview(*db, root, path); }, stop);
  if (!loaded.ok()) return Answer::fail("Check task failed: " + failure_of(loaded));
  if (!loaded.value().ok()) return Answer::fail(std::move(loaded.value()).error());
  PreviewPage preview = std::move(loaded.value()).value();
  auto dashboards = ctx.state.get<Dashboards>(Service::dashboards);
  auto checks = dashboards->layout_checks();
  // From here on, being unable to measure is a result and not a failure: the answer is still JSON,
  // with a layout result that says why the check did not run. No record is saved then.
  if (!checks)
    return Answer::json(
        layout_result_json(dash::layout_check_not_run("this app can't render dashboards")));
  auto reports = checks->run(preview.page, stop);
  if (!reports.ok())
    return Answer::json(layout_result_json(dash::layout_check_not_run(reports.error())));
  // The record goes under the dashboard's lock on a blocking worker.
  const bool passed = dash::layout_passes_all_widths(*reports);
  // The job gives back nothing on success and a sentence on failure. It may capture by reference
  // because this body waits for its outcome before the locals go away.
  auto saved = ctx.runtime.run_blocking(
      [&]() -> std::optional<std::string> {
        // The digest ties the record to the exact page text that was measured, so a later change
        // to the page can be told from it.
        tools::LayoutCheckRecord record{
            core::sha256_hex(preview.page), passed,
            tools::rfc3339_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now())),
            *reports};
        // The callback sets the check alone and leaves the other fields of the state as they were
        // handed to it.
        auto stored = dash::update_dashboard_state(
            *db, preview.project_id, preview.name,
            [&](dash::DashboardState& state) { state.check = record; });
        if (!stored.ok()) return stored.error().full_text();
        return std::nullopt;
      },
      stop);
  // A failed save does not fail the command: the measured reports are still answered, and this
  // sentence goes into their message.
  std::optional<std::string> save_failure =
      saved.ok() ? saved.value() : std::optional<std::string>(kWorkCancelled);
  return Answer::json(
      layout_result_json(dash::layout_check_message(*reports, passed, save_failure)));
}

}  // namespace

void install_preview_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("preview_html", page_preview);
  dispatcher.set_body("preview_pdf", pdf_preview);
  dispatcher.set_body("preview_dashboard", dashboard_preview);
  dispatcher.set_body("check_dashboard", dashboard_check);
}

}  // namespace qm::desktop
