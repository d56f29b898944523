// The command layers of the desktop application: the bodies of the chat,
// interface-state, store, connection, account and preview commands, and the
// steps they share (opening the store, the chat's membership of a project).
// Each body runs where the command table says; the ones that touch the store
// run on a blocking worker.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/uuid.h"
#include "desktop/browser/pane_commands.h"
#include "desktop/commands/dispatcher.h"
#include "store/store.h"

namespace qm::desktop {

// Installs every body of this layer on `dispatcher`.
void install_command_bodies(Dispatcher& dispatcher);

void install_chat_commands(Dispatcher& dispatcher);
void install_state_commands(Dispatcher& dispatcher);
void install_connection_commands(Dispatcher& dispatcher);
void install_notion_commands(Dispatcher& dispatcher);
void install_account_commands(Dispatcher& dispatcher);
void install_preview_commands(Dispatcher& dispatcher);
void install_docx_preview_commands(Dispatcher& dispatcher);
void install_decision_commands(Dispatcher& dispatcher);
void install_turn_commands(Dispatcher& dispatcher);
void install_store_commands(Dispatcher& dispatcher);
void install_project_commands(Dispatcher& dispatcher);
void install_skill_commands(Dispatcher& dispatcher);
void install_attachment_commands(Dispatcher& dispatcher);
void install_diagnostics_commands(Dispatcher& dispatcher);
void install_update_commands(Dispatcher& dispatcher);
// The browser pane's commands on `pane`; without one, on the application's
// browser with no file dialog.
void install_browser_commands(Dispatcher& dispatcher, std::shared_ptr<BrowserPane> pane = nullptr);

// The open store of the managed store cell, opening it on first use.
// Blocks; call it on a blocking worker.
Result<std::shared_ptr<store::Store>, std::string> open_store(CommandContext& ctx);

// The text argument `key` as read.
const std::string& text_arg(const CommandContext& ctx, const std::string& key);
// An optional argument as read: none for null.
std::optional<std::string> opt_text_arg(const CommandContext& ctx, const std::string& key);
std::optional<bool> opt_bool_arg(const CommandContext& ctx, const std::string& key);

}  // namespace qm::desktop
