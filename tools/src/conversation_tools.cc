/*
 * Provides two tools that act only on the conversation: one puts a card of questions to the user,
 * the other sets a task checklist. Neither keeps state or uses the context or the cancellation
 * token; each call turns its arguments into a result and returns at once. The classes are local to
 * this unit, so other code gets them through the two make functions at the end, as plain
 * core::Tool pointers.
 */
#include "tools/conversation_tools.h"

#include "core/tool_arguments.h"
#include "ui-components/card_json.h"
#include "ui-components/questions.h"

namespace qm::tools {
namespace {

class AskUserTool : public BasicTool {
 public:
  core::ToolEffect effect() const override { return core::ToolEffect::conversation_only; }
  ToolResult call(ToolContext, Json args, CancellationToken) override {
    // Parsing is also the check: arguments that do not form a valid card come back as the tool's
    // error, and no card is made.
    auto card = ui::questions_from_arguments(args);
    if (!card) return Err(card.error());
    Json result = Json::object();
    // The call does not wait for the answers. This flag in the result marks that they are still to
    // come.
    result["awaiting_user"] = true;
    result["card"] = ui::card_to_json(*card);
    return plain_output(std::move(result));
  }

 protected:
  std::string name() const override { return "ask_user"; }
  std::string description() const override {
    return "Ask the user 1-4 short questions on one card and pause the turn until they answer. "
           "Ask only what you cannot find or leave as a [[Label]] placeholder, in the fewest "
           "questions, ideally one. One field per question: a text_field (a box to type in, "
           "optionally prefilled with `value`), or a choice when there are a few likely answers "
           "(2-6 options; the user may type another answer unless allow_other is false), with a "
           "unique id, a header of a few words and a label. Skip means carry on with "
           "placeholders: a skipped question's answer reads \"skipped: continue with a "
           "placeholder\". A card never holds a link, never asks for a password, one-time code, "
           "PIN, card number or bank login, and never says approve or deny: an action still "
           "stops at its own approval card.";
  }
  Json input_schema() const override { return ui::ask_user_input_schema(); }
};

class TaskListTool : public BasicTool {
 public:
  core::ToolEffect effect() const override { return core::ToolEffect::conversation_only; }
  ToolResult call(ToolContext, Json args, CancellationToken) override {
    // The arguments themselves are the result, moved out unchanged; the list is not stored here.
    return plain_output(std::move(args));
  }

 protected:
  std::string name() const override { return "task_list"; }
  std::string description() const override {
    return "Set the visible task checklist; the final item must be Verify.";
  }
  Json input_schema() const override {
    // Describes one entry, a text and one of three states, and is used below as the item type of
    // the tasks array.
    const Json item = core::object_schema(
        {{"task", {{"type", "string"}}},
         {"status", {{"type", "string"}, {"enum", {"pending", "in_progress", "completed"}}}}},
        {"task", "status"});
    return core::object_schema({{"tasks", {{"type", "array"}, {"items", item}}}}, {"tasks"});
  }
};

}  // namespace

std::shared_ptr<core::Tool> make_ask_user_tool() { return std::make_shared<AskUserTool>(); }
std::shared_ptr<core::Tool> make_task_list_tool() { return std::make_shared<TaskListTool>(); }

}  // namespace qm::tools
