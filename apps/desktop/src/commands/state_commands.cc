// The interface's own state in the store's key-value table. Any key and any
// text are stored unchanged; three keys decide which chats count as waiting,
// so writing one of them recounts at once.
#include <array>
#include <string_view>

#include "desktop/commands/command_bodies.h"

namespace qm::desktop {
namespace {

// Compared whole and case-sensitively.
constexpr std::array<std::string_view, 3> kWaitingChatKeys = {
    "quenmoor.known-projects", "tolvane.archived-project-ids", "tolvane.archived-chat-ids"};

bool decides_waiting_chats(std::string_view key) {
  for (auto k : kWaitingChatKeys)
    if (k == key) return true;
  return false;
}

Answer state_get(CommandContext& ctx) {
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto value = (*store)->kv_get(text_arg(ctx, "key"));
  if (!value.ok()) return Answer::fail(value.error().headline());
  return *value ? Answer::json(**value) : Answer::json(nullptr);
}

Answer state_set(CommandContext& ctx) {
  const std::string& key = text_arg(ctx, "key");
  const bool refresh = decides_waiting_chats(key);
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto written = (*store)->kv_set(key, text_arg(ctx, "value"));
  if (!written.ok()) return Answer::fail(written.error().headline());
  if (refresh) ctx.app.refresh_notifications();
  return Answer::json(nullptr);
}

}  // namespace

void install_state_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("state_get", state_get);
  dispatcher.set_body("state_set", state_set);
}

}  // namespace qm::desktop
