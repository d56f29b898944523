// The Notion connection's commands: its status, the browser sign-in and the
// disconnect, all on the one shared connection of the Notion server, so a
// sign-in clears the marks every later status and tool call reads. The
// sign-in and the disconnect wait on a browser or a server and run on the
// long pool; the status and store reads run on blocking workers. A failure
// answers its outermost sentence only.
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/command_views.h"
#include "desktop/connections/connection_steps.h"
#include "desktop/connections/google_account.h"
#include "desktop/state/store_cell.h"
#include "mcp/tool.h"

namespace qm::desktop {
namespace {

std::shared_ptr<mcp::McpConnection> notion_connection(const ConnectionServices& services) {
  if (services.notion_connection) return services.notion_connection();
  return mcp::notion_server();
}

// The status as the page shows it, read on a blocking worker.
Answer notion_status_answer(CommandContext& ctx, std::shared_ptr<mcp::McpConnection> connection,
                            std::shared_ptr<store::Store> store) {
  auto outcome =
      ctx.runtime.run_blocking([connection, store] { return connection->status(*store); });
  if (outcome.is_panicked()) return Answer::fail("store task failed");
  if (outcome.is_cancelled()) return Answer::fail("store task failed");
  auto status = std::move(outcome).value();
  if (!status.ok()) return Answer::fail(status.error().message);
  return Answer::json(notion_status_json(*status));
}

Answer notion_status(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  return notion_status_answer(ctx, notion_connection(*services), *store);
}

Answer notion_connect(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto connection = notion_connection(*services);
  mcp::SignInContext context{ctx.runtime, services->open_browser, *store, services->sign_in_limit};
  auto account = connection->sign_in(context, ctx.runtime.stopping());
  if (!account.ok()) return Answer::fail(account.error().message);
  return notion_status_answer(ctx, connection, *store);
}

Answer notion_disconnect(CommandContext& ctx) {
  auto services = ctx.state.get<ConnectionServices>(Service::connections);
  auto store = open_store_blocking(ctx.runtime, ctx.state.get<StoreCell>(Service::store));
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto connection = notion_connection(*services);
  auto done = connection->disconnect(ctx.runtime, *store, ctx.runtime.stopping());
  if (!done.ok()) return Answer::fail(done.error().message);
  return notion_status_answer(ctx, connection, *store);
}

}  // namespace

void install_notion_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("notion_status", notion_status);
  dispatcher.set_body("notion_connect", notion_connect);
  dispatcher.set_body("notion_disconnect", notion_disconnect);
}

}  // namespace qm::desktop
