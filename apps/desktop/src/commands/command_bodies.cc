/*
 * Attaches the command groups to one dispatcher and gives their bodies common helpers for opening
 * the store and reading arguments. The readers expect each key they ask for to be present, with
 * null meaning no value, which is the form read_arg produces for absent optional strings and
 * booleans.
 */
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/scheduler_commands.h"

#include "desktop/state/store_cell.h"

namespace qm::desktop {

void install_command_bodies(Dispatcher& dispatcher) {
  install_chat_commands(dispatcher);
  install_state_commands(dispatcher);
  install_connection_commands(dispatcher);
  install_notion_commands(dispatcher);
  install_account_commands(dispatcher);
  install_preview_commands(dispatcher);
  install_docx_preview_commands(dispatcher);
  install_decision_commands(dispatcher);
  install_turn_commands(dispatcher);
  install_store_commands(dispatcher);
  install_project_commands(dispatcher);
  install_skill_commands(dispatcher);
  install_attachment_commands(dispatcher);
  install_scheduler_commands(dispatcher);
  install_dashboard_refresh_commands(dispatcher);
  install_diagnostics_commands(dispatcher);
  install_update_commands(dispatcher);
  install_browser_commands(dispatcher);
}

Result<std::shared_ptr<store::Store>, std::string> open_store(CommandContext& ctx) {
  auto cell = ctx.state.get<StoreCell>(Service::store);
  // Without a store cell there is no handle to ask for, so the caller gets an error text and must
  // test the result before using the store.
  if (!cell) return Err(std::string(kNoAppDataDirectory));
  return cell->handle();
}

// The reference points into ctx.args, so it must not outlive the context. A missing key or a value
// that is not a string throws; use opt_text_arg where null is possible.
const std::string& text_arg(const CommandContext& ctx, const std::string& key) {
  return ctx.args.at(key).get_ref<const std::string&>();
}

std::optional<std::string> opt_text_arg(const CommandContext& ctx, const std::string& key) {
  const Json& value = ctx.args.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<bool> opt_bool_arg(const CommandContext& ctx, const std::string& key) {
  const Json& value = ctx.args.at(key);
  if (value.is_null()) return std::nullopt;
  return value.get<bool>();
}

}  // namespace qm::desktop
