// The commands that record one decision of the user in a chat's log: an
// approval card's decision, a question card's answers and a chat's new
// title. None of them continues the turn; the interface starts the next
// turn, which reads the decision from the log.
#include "base/unicode.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/commands.h"
#include "desktop/projects/project_files.h"
#include "desktop/state/store_cell.h"
#include "desktop/turns/answers.h"
#include "tools/text.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;

constexpr size_t kMaxChatTitle = 100;

Result<std::string, std::string> validate_chat_title(std::string_view title) {
  std::string trimmed = tools::trim_unicode(title);
  if (trimmed.empty()) return Err(std::string("Enter a chat title"));
  size_t count = 0;
  for (size_t pos = 0; pos < trimmed.size();) {
    if (unicode::is_control(tools::utf8_next(trimmed, pos)) || ++count > kMaxChatTitle)
      return Err(std::string("Chat titles must be 100 characters or fewer"));
  }
  return trimmed;
}

Answer rename_chat(CommandContext& ctx) {
  auto project = read_uuid(text_arg(ctx, "projectId"));
  if (!project.ok()) return Answer::fail(std::move(project).error());
  auto chat = read_uuid(text_arg(ctx, "sessionId"));
  if (!chat.ok()) return Answer::fail(std::move(chat).error());
  auto title = validate_chat_title(text_arg(ctx, "title"));
  if (!title.ok()) return Answer::fail(std::move(title).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto member = check_chat_in_project(**store, *chat, *project);
  if (!member.ok()) return Answer::fail(std::move(member).error());
  auto appended = (*store)->append(*chat, ev::SessionRenamed{std::move(*title)});
  if (!appended.ok()) return Answer::fail(appended.error().headline());
  return Answer::json(nullptr);
}

Answer resolve_approval_steps(CommandContext& ctx) {
  std::optional<Json> choice;
  if (!ctx.args["choice"].is_null()) choice = ctx.args["choice"];
  auto recorded =
      record_approval(*ctx.state.get<StoreCell>(Service::store), text_arg(ctx, "sessionId"),
                      text_arg(ctx, "id"), ctx.args["approved"].get<bool>(), choice);
  if (!recorded.ok()) return Answer::fail(std::move(recorded).error());
  return Answer::json(nullptr);
}

Answer resolve_approval(CommandContext& ctx) {
  Answer answer = resolve_approval_steps(ctx);
  // Whatever was recorded, the chat's waiting mark follows the decision.
  ctx.app.refresh_notifications();
  return answer;
}

Answer answer_question(CommandContext& ctx) {
  auto recorded =
      record_answers(*ctx.state.get<StoreCell>(Service::store), text_arg(ctx, "sessionId"),
                     text_arg(ctx, "id"), ctx.args["answers"]);
  if (!recorded.ok()) return Answer::fail(std::move(recorded).error());
  return Answer::json(nullptr);
}

}  // namespace

void install_decision_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("rename_chat", rename_chat);
  dispatcher.set_body("resolve_approval", resolve_approval);
  dispatcher.set_body("answer_question", answer_question);
}

}  // namespace qm::desktop
