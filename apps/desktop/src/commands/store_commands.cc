// The store's unlock screen and the recovery key: each command runs one
// operation of the store cell on a blocking worker; the ones after which the
// store has just become usable recount the waiting chats.
#include "desktop/commands/command_bodies.h"
#include "desktop/state/store_cell.h"

namespace qm::desktop {
namespace {

StoreCell& cell_of(CommandContext& ctx) { return *ctx.state.get<StoreCell>(Service::store); }

Answer store_status(CommandContext& ctx) {
  StoreStatus status = cell_of(ctx).status();
  if (status.state == StoreStatus::State::ready) ctx.app.refresh_notifications();
  return Answer::json(store_status_json(status));
}

Answer store_start_fresh(CommandContext& ctx) {
  auto moved = cell_of(ctx).start_fresh();
  if (!moved.ok()) return Answer::fail(std::move(moved).error());
  ctx.app.refresh_notifications();
  return *moved ? Answer::json(**moved) : Answer::json(nullptr);
}

Answer store_dismiss_moved_aside(CommandContext& ctx) {
  auto done = cell_of(ctx).dismiss_moved_aside();
  if (!done.ok()) return Answer::fail(std::move(done).error());
  return Answer::json(nullptr);
}

Answer store_restore(CommandContext& ctx) {
  auto done = cell_of(ctx).restore(text_arg(ctx, "recoveryKey"));
  if (!done.ok()) return Answer::fail(std::move(done).error());
  ctx.app.refresh_notifications();
  return Answer::json(nullptr);
}

Answer store_recovery_key(CommandContext& ctx) {
  auto key = cell_of(ctx).recovery_key();
  if (!key.ok()) return Answer::fail(std::move(key).error());
  return Answer::json(std::move(*key));
}

}  // namespace

void install_store_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("store_status", store_status);
  dispatcher.set_body("store_start_fresh", store_start_fresh);
  dispatcher.set_body("store_dismiss_moved_aside", store_dismiss_moved_aside);
  dispatcher.set_body("store_restore", store_restore);
  dispatcher.set_body("store_recovery_key", store_recovery_key);
}

}  // namespace qm::desktop
