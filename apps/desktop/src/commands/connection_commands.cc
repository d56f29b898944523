// The connections settings: the Google and Microsoft status, and relabelling
// or switching an account. The sign-ins themselves come with their
// connectors; until then their commands keep their not-in-this-build answer.
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/command_views.h"
#include "desktop/connections/connection_steps.h"

namespace qm::desktop {
namespace {

Answer google_status(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return Answer::json(accounts_status_json(provider_accounts(**store, "google")));
}

Answer microsoft_status(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return Answer::json(
      microsoft_status_json(microsoft_app_configured(), provider_accounts(**store, "microsoft")));
}

Answer connection_update(CommandContext& ctx) {
  const std::string& provider = text_arg(ctx, "provider");
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  std::optional<std::string> label;
  if (const Json& l = ctx.args["label"]; !l.is_null()) label = l.get<std::string>();
  std::optional<bool> enabled;
  if (const Json& e = ctx.args["enabled"]; !e.is_null()) enabled = e.get<bool>();
  auto changed = (*store)->update_connection(provider, text_arg(ctx, "accountId"), label, enabled);
  if (!changed.ok()) return Answer::fail(changed.error().headline());
  return Answer::json(accounts_status_json(provider_accounts(**store, provider)));
}

}  // namespace

void install_connection_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("google_status", google_status);
  dispatcher.set_body("microsoft_status", microsoft_status);
  dispatcher.set_body("connection_update", connection_update);
}

}  // namespace qm::desktop
