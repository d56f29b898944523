// The connections settings: the Google and Microsoft status, relabelling or
// switching an account, and the Google and Microsoft sign-ins and
// disconnects. Commands that
// await a browser or a worker run on the long pool and hold no blocking
// worker while they wait; a failure answers its outermost sentence only.
#include "connectors_google/client_config.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/command_views.h"
#include "desktop/connections/connection_steps.h"
#include "desktop/connections/google_account.h"
#include "desktop/connections/microsoft_account.h"
#include "desktop/state/store_cell.h"

namespace qm::desktop {
namespace {

// The store is opened first, and its failure is the whole answer. A client configuration that
// fails to load is not an error here: only its ok() is used, so it shows as configured false
// beside the accounts.
Answer google_status(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  // Whether this build can sign in to Google at all: without a client the
  // card offers no sign-in that could only fail.
  return Answer::json(provider_status_json(connectors::google::google_client_config().ok(),
                                           provider_accounts(**store, "google")));
}

// Answers the same shape as the Google status, but whether sign-in is configured is asked of the
// connection services and not of a build-wide function.
Answer microsoft_status(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return Answer::json(
      provider_status_json(connectors::microsoft::microsoft_app_configured(services->microsoft),
                           provider_accounts(**store, "microsoft")));
}

// Changes the label, the switch or both for one account, then reads that provider's accounts again
// so the answer shows what the store now holds. The answer has the accounts list only, without a
// configured flag.
Answer connection_update(CommandContext& ctx) {
  const std::string& provider = text_arg(ctx, "provider");
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  std::optional<std::string> label;
  // Null becomes an empty optional, which keeps "not given" apart from a given value. With label
  // null and enabled false, the store receives no label and an enabled of false. The null test
  // must come first, since get on a null would throw.
  if (const Json& l = ctx.args["label"]; !l.is_null()) label = l.get<std::string>();
  std::optional<bool> enabled;
  if (const Json& e = ctx.args["enabled"]; !e.is_null()) enabled = e.get<bool>();
  auto changed = (*store)->update_connection(provider, text_arg(ctx, "accountId"), label, enabled);
  // Only the headline of the store's error goes to the user.
  if (!changed.ok()) return Answer::fail(changed.error().headline());
  return Answer::json(accounts_status_json(provider_accounts(**store, provider)));
}

// The Google status after a connect or a disconnect.
Answer google_status_after(CommandContext& ctx, std::shared_ptr<store::Store> store) {
  // The accounts are read afresh after the change, and this answer carries no configured flag,
  // unlike the one of google_status.
  auto accounts = google_accounts_blocking(ctx.runtime, std::move(store));
  if (!accounts.ok()) return Answer::fail(std::move(accounts).error());
  return Answer::json(accounts_status_json(*accounts));
}

// Opens the store, signs in, then answers with the new account list; the first step that fails
// ends the command with its message. The store comes first so that one that cannot open is
// reported before the user is sent through a sign-in.
Answer google_connect(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  // The wait is tied to the runtime's stopping token, not to the stop token of this command's
  // context.
  auto account = google_sign_in(ctx.runtime, *store, *services, ctx.runtime.stopping());
  if (!account.ok()) return Answer::fail(account.error().message);
  return google_status_after(ctx, *store);
}

// Follows the same steps as the connect, for the one account named by accountId. The closing
// status lists the provider's accounts again and not just the one that was removed.
Answer google_disconnect_command(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto done = google_disconnect(ctx.runtime, *store, *services, text_arg(ctx, "accountId"),
                                ctx.runtime.stopping());
  if (!done.ok()) return Answer::fail(done.error().message);
  return google_status_after(ctx, *store);
}

// The Microsoft status after a connect or a disconnect.
Answer microsoft_status_after(CommandContext& ctx, std::shared_ptr<store::Store> store,
                              const ConnectionServices& services) {
  // One read gives both the configured flag and the accounts, so the answer after a change has the
  // same shape as microsoft_status.
  auto config = microsoft_config_blocking(ctx.runtime, std::move(store), services.microsoft);
  if (!config.ok()) return Answer::fail(std::move(config).error());
  return Answer::json(provider_status_json(config->configured, config->accounts));
}

// The services stay held in a local to the end, because the closing status reads their Microsoft
// settings again after the sign-in.
Answer microsoft_connect(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto account = microsoft_sign_in(ctx.runtime, *store, *services, ctx.runtime.stopping());
  if (!account.ok()) return Answer::fail(account.error().message);
  return microsoft_status_after(ctx, *store, *services);
}

// A failed disconnect answers its message and skips the status read, so the caller gets either an
// error or a fresh status.
Answer microsoft_disconnect_command(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto done = microsoft_disconnect(ctx.runtime, *store, *services, text_arg(ctx, "accountId"),
                                   ctx.runtime.stopping());
  if (!done.ok()) return Answer::fail(done.error().message);
  return microsoft_status_after(ctx, *store, *services);
}

}  // namespace

// The names must match the command table, because the dispatcher looks a command up there before
// it looks for a body.
void install_connection_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("google_connect", google_connect);
  dispatcher.set_body("google_disconnect", google_disconnect_command);
  dispatcher.set_body("google_status", google_status);
  dispatcher.set_body("microsoft_status", microsoft_status);
  dispatcher.set_body("microsoft_connect", microsoft_connect);
  dispatcher.set_body("microsoft_disconnect", microsoft_disconnect_command);
  dispatcher.set_body("connection_update", connection_update);
}

}  // namespace qm::desktop
