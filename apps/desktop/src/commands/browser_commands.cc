/*
 * Connects the browser pane's commands to a BrowserPane. Each body reads its arguments from the
 * context, calls the matching pane method with the context's stop and turns the outcome into an
 * answer. The pane is either the one given at installation or a process-wide one shared by all the
 * commands.
 */
#include "browser/manager.h"
#include "desktop/browser/pane_commands.h"
#include "desktop/commands/command_bodies.h"

namespace qm::desktop {
namespace {

// The application's pane, over the process's browser, made on first use so
// that the browser's settings are in place before its manager exists.
std::shared_ptr<BrowserPane> global_pane() {
  // A static local is initialised once even when several commands arrive together, so they all get
  // the same pane.
  static const std::shared_ptr<BrowserPane> pane =
      std::make_shared<BrowserPane>(browser::manager::global(), nullptr);
  return pane;
}

// A null value, as input() gives for an event it dropped, becomes a successful null answer.
Answer answer_of(PaneOutcome outcome) {
  if (!outcome.ok()) return Answer::fail(std::move(outcome).error());
  return Answer::json(OrderedJson(std::move(outcome).value()));
}

uint32_t u32_arg(const CommandContext& ctx, const char* key) {
  return ctx.args.at(key).get<uint32_t>();
}

}  // namespace

void install_browser_commands(Dispatcher& dispatcher, std::shared_ptr<BrowserPane> given) {
  // The pane is chosen on each run and not at installation, so installing the commands does not
  // create the global browser manager. A given pane keeps it from being created here at all.
  auto pane = [given] { return given ? given : global_pane(); };
  dispatcher.set_body("browser_view", [pane](CommandContext& ctx) {
    return answer_of(pane()->view(opt_text_arg(ctx, "sessionId"), opt_text_arg(ctx, "projectId"),
                                  ctx.args.at("visible").get<bool>(), ctx.channels["onUpdate"],
                                  ctx.stop));
  });
  dispatcher.set_body("browser_resize", [pane](CommandContext& ctx) {
    return answer_of(pane()->resize(u32_arg(ctx, "width"), u32_arg(ctx, "height"), ctx.stop));
  });
  dispatcher.set_body("browser_navigate", [pane](CommandContext& ctx) {
    return answer_of(pane()->navigate(text_arg(ctx, "sessionId"), opt_text_arg(ctx, "tabId"),
                                      text_arg(ctx, "input"), ctx.stop));
  });
  dispatcher.set_body("browser_tab", [pane](CommandContext& ctx) {
    return answer_of(pane()->tab(text_arg(ctx, "sessionId"), text_arg(ctx, "action"),
                                 opt_text_arg(ctx, "tabId"), ctx.stop));
  });
  dispatcher.set_body("browser_dialog", [pane](CommandContext& ctx) {
    return answer_of(pane()->dialog(text_arg(ctx, "sessionId"), ctx.args.at("accept").get<bool>(),
                                    opt_text_arg(ctx, "text"), ctx.stop));
  });
  dispatcher.set_body("browser_history", [pane](CommandContext& ctx) {
    return answer_of(
        pane()->history(text_arg(ctx, "sessionId"), text_arg(ctx, "action"), ctx.stop));
  });
  dispatcher.set_body("browser_input", [pane](CommandContext& ctx) {
    // The event is passed on unparsed; the pane's input() checks its shape and fields.
    return answer_of(pane()->input(text_arg(ctx, "sessionId"), ctx.args.at("event"), ctx.stop));
  });
}

}  // namespace qm::desktop
