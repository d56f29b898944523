// The commands that record one decision of the user in a chat's log: an
// approval card's decision, a question card's answers and a chat's new
// title. None of them continues the turn; the interface starts the next
// turn, which reads the decision from the log.
#include "desktop/command_bodies.h"
#include "desktop/commands.h"
#include "tools/text.h"
#include "ui-components/card_answers.h"

namespace qm::desktop {
namespace {

namespace ev = core::events;

// Recorded as the decider in each approval event that this code appends.
constexpr const char* kLocalUser = "desktop-user";
constexpr size_t kMaxChatTitle = 100;

// Takes a decoded character, not a byte. The ranges are 0x00 to 0x1F and 0x7F to 0x9F; a space
// (0x20) and a no-break space (0xA0) fall outside both.
bool is_control(uint32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Returns the trimmed text, and the rename records that instead of the raw argument. The empty
// check follows the trim, so a title of spaces alone is refused.
Result<std::string, std::string> validate_chat_title(std::string_view title) {
  std::string trimmed = tools::trim_unicode(title);
  if (trimmed.empty()) return Err(std::string("Enter a chat title"));
  size_t count = 0;
  // The loop has no step of its own: utf8_next moves pos on. The limit counts characters, not
  // bytes, so 60 two-byte letters (120 bytes) end at a count of 60 and pass, while a 101st
  // character makes the count 101 and fails. One control character is enough to refuse the title.
  for (size_t pos = 0; pos < trimmed.size();) {
    if (is_control(tools::utf8_next(trimmed, pos)) || ++count > kMaxChatTitle)
      return Err(std::string("Chat titles must be 100 characters or fewer"));
  }
  return trimmed;
}

// Checks all the arguments before it opens the store and appends last, so a failure on the way
// leaves the chat's title as it was.
Answer rename_chat(CommandContext& ctx) {
  auto project = parse_uuid_arg(text_arg(ctx, "projectId"));
  if (!project.ok()) return Answer::fail(std::move(project).error());
  auto chat = parse_uuid_arg(text_arg(ctx, "sessionId"));
  if (!chat.ok()) return Answer::fail(std::move(chat).error());
  auto title = validate_chat_title(text_arg(ctx, "title"));
  if (!title.ok()) return Answer::fail(std::move(title).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  // Ties the chat to the project the caller named; a failure here ends the rename before the log
  // is touched.
  auto member = chat_of_project(**store, *chat, *project);
  if (!member.ok()) return Answer::fail(std::move(member).error());
  auto appended = (*store)->append(*chat, ev::SessionRenamed{std::move(*title)});
  if (!appended.ok()) return Answer::fail(appended.error().headline());
  return Answer::json(nullptr);
}

Answer resolve_approval_steps(CommandContext& ctx) {
  auto chat = parse_uuid_arg(text_arg(ctx, "sessionId"));
  if (!chat.ok()) return Answer::fail(std::move(chat).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  ev::ApprovalResolved decision;
  decision.id = text_arg(ctx, "id");
  decision.approved = ctx.args["approved"].get<bool>();
  decision.by = kLocalUser;
  // A choice goes only with an approval; one sent with a denial is dropped.
  if (decision.approved && !ctx.args["choice"].is_null()) decision.choice = ctx.args["choice"];
  auto appended = (*store)->append(*chat, decision);
  if (!appended.ok()) return Answer::fail(appended.error().headline());
  return Answer::json(nullptr);
}

// Wraps the steps so that each of their early returns, failed ones too, still reaches the refresh.
// The refresh must follow the append, because the recount reads the pending approvals from the
// store.
Answer resolve_approval(CommandContext& ctx) {
  Answer answer = resolve_approval_steps(ctx);
  // Whatever was recorded, the chat's waiting mark follows the decision.
  ctx.app.refresh_notifications();
  return answer;
}

// Checks the answers against the question's card and records them.
Result<void, std::string> record_question_answer(store::Store& store, const Uuid& chat, const std::string& id,
                                                 const Json& answers) {
  // Starts at 0 because the question may stand anywhere in the log. The question pointer below
  // points into this result, so it must stay alive until the card has been used.
  auto log = store.events_from(chat, 0);
  if (!log.ok()) return Err(log.error().headline());
  const ev::QuestionAsked* question = nullptr;
  // One pass settles both facts. An answer with this id ends the search and refuses a second one;
  // if several questions share the id, the last is used.
  for (const auto& stored : *log) {
    if (const auto* answered = std::get_if<ev::QuestionAnswered>(&stored.event); answered && answered->id == id)
      return Err(std::string("This question is already answered."));
    if (const auto* asked = std::get_if<ev::QuestionAsked>(&stored.event); asked && asked->id == id)
      question = asked;
  }
  if (question == nullptr) return Err(std::string("This chat has no such question."));
  if (!question->card)
    return Err(std::string("This question was asked in an older version of Quenmoor and can't be answered."));
  // The card that was asked turns the raw answers into the reply, so answers it rejects never
  // reach the log.
  auto reply = ui::parse_card_answers(*question->card, answers);
  if (!reply.ok()) return Err(std::move(reply).error());
  auto appended = store.append(chat, ev::QuestionAnswered{id, std::move(*reply)});
  if (!appended.ok()) return Err(appended.error().headline());
  return {};
}

Answer answer_question(CommandContext& ctx) {
  auto chat = parse_uuid_arg(text_arg(ctx, "sessionId"));
  if (!chat.ok()) return Answer::fail(std::move(chat).error());
  auto store = open_store(ctx);
  if (!store.ok()) return Answer::fail(std::move(store).error());
  auto recorded = record_question_answer(**store, *chat, text_arg(ctx, "id"), ctx.args["answers"]);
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
