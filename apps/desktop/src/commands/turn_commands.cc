// The turn commands: run_turn hands one turn to the turn runner and streams
// its events on the page's channel; cancel_turn, a synchronous arm, only
// touches the active-turn table, so a stop is never delayed by the turn.
#include "desktop/accounts/accounts.h"
#include "desktop/app/resources.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/command_views.h"
#include "desktop/connections/google_backends.h"
#include "desktop/previews/layout_check.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/active_turns.h"
#include "desktop/turns/python_warmth.h"
#include "desktop/turns/turn_runner.h"

namespace qm::desktop {
namespace {

Answer run_turn(CommandContext& ctx) {
  TurnArgs args;
  args.root = text_arg(ctx, "root");
  args.project_id = text_arg(ctx, "projectId");
  args.session_id = opt_text_arg(ctx, "sessionId");
  args.turn_id = text_arg(ctx, "turnId");
  args.text = text_arg(ctx, "text");
  for (const auto& a : ctx.args["attachments"])
    args.attachments.push_back(
        core::FileRef{a["path"].get<std::string>(), a["sha256"].get<std::string>()});
  args.model = opt_text_arg(ctx, "model");
  args.task_id = opt_text_arg(ctx, "taskId");
  args.channel = ctx.channels["onEvent"];

  TurnEnvironment env;
  env.runtime = &ctx.runtime;
  env.cell = ctx.state.get<StoreCell>(Service::store);
  env.skills_dir = ctx.state.get<Resources>(Service::resources)->skills.string();
  env.wasm_exec_dir = ctx.state.get<Resources>(Service::resources)->wasm_exec.string();
  env.router = ctx.state.get<Accounts>(Service::accounts)->router_auth();
  if (auto dashboards = ctx.state.get<Dashboards>(Service::dashboards))
    env.layout_checker = layout_checker_of(dashboards, dashboards->layout_checks());
  auto scheduler = ctx.state.get<TurnScheduler>(Service::scheduler);
  env.scheduler = scheduler.get();
  env.mail_backends =
      google_mail_backends(ctx.runtime, ctx.state.get<ConnectionServices>(Service::connections));
  App& app = ctx.app;
  env.notify = [&app](const Uuid& session, const std::string& root, core::TurnEndReason reason,
                      std::chrono::steady_clock::duration took) {
    app.notify_turn(session, root, reason,
                    std::chrono::duration_cast<std::chrono::milliseconds>(took));
  };
  // The model may call for Python within seconds: a sidecar ended for
  // quiet starts warming while it thinks.
  python_run_likely(ctx.runtime, env.wasm_exec_dir, std::chrono::seconds(0));
  auto answer = run_user_turn(args, env);
  if (!answer.ok()) return Answer::fail(std::move(answer).error());
  return Answer::json(turn_answer_json(*answer));
}

Answer cancel_turn(CommandContext& ctx) {
  ActiveTurns::global().cancel(text_arg(ctx, "turnId"));
  return Answer::json(nullptr);
}

}  // namespace

void install_turn_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("run_turn", run_turn);
  dispatcher.set_body("cancel_turn", cancel_turn);
}

}  // namespace qm::desktop
