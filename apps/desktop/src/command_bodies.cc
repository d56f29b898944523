/*
 * Installs each group of command bodies on the dispatcher and holds the helpers that open the
 * store, read a text argument and check a chat's project.
 */
#include "desktop/command_bodies.h"

#include "desktop/store_cell.h"

namespace qm::desktop {

void install_command_bodies(Dispatcher& dispatcher) {
  install_chat_commands(dispatcher);
  install_state_commands(dispatcher);
  install_connection_commands(dispatcher);
  install_account_commands(dispatcher);
  install_preview_commands(dispatcher);
  install_decision_commands(dispatcher);
}

Result<std::shared_ptr<store::Store>, std::string> open_store(CommandContext& ctx) {
  auto cell = ctx.state.get<StoreCell>(Service::store);
  if (!cell) return Err(std::string(kNoAppDataDirectory));
  return cell->handle();
}

const std::string& text_arg(const CommandContext& ctx, const std::string& key) {
  return ctx.args.at(key).get_ref<const std::string&>();
}

// Membership is read from the chat's first event, which has to be SessionStarted. An empty chat,
// or one that begins with another event, is reported as not found.
Result<void, std::string> chat_of_project(store::Store& store, const Uuid& chat, const Uuid& project) {
  auto first = store.first_event(chat);
  if (!first.ok()) return Err(first.error().headline());
  const auto* start = first->has_value() ? std::get_if<core::events::SessionStarted>(&**first) : nullptr;
  if (start == nullptr) return Err(std::string("Chat could not be found"));
  if (start->project != project) return Err(std::string("Chat does not belong to this project"));
  return {};
}

}  // namespace qm::desktop
