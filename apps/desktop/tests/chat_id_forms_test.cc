// Every command that takes a chat id reads it in every standard form: the
// same chat written in braces, in upper case, without hyphens or as a
// urn:uuid: name gets the same answer as its stored form.
#include <gtest/gtest.h>

#include "commands_fixture.h"

namespace qm::desktop::chat_id_forms_test {
namespace {

using namespace command_testing;

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string without_hyphens(std::string text) {
  std::erase(text, '-');
  return text;
}

// A command's arguments around one chat id.
struct ChatCommand {
  std::string name;
  std::function<Json(const std::string& chat)> args;
};

TEST_F(CommandsTest, EveryCommandReadsAChatIdInEveryStandardForm) {
  const fs::path root = dir_ / "home" / "Quenmoor" / "Plans";
  const Uuid project = make_project(root);
  const Uuid elsewhere = Uuid::random();
  const Uuid chat = chat_in(project);
  append(chat, ev::UserMessage{"plan the harvest", {}});
  const std::string p = project.text();

  // The commands that change a chat are asked about it under another
  // project, or for a request it never had, so each form meets the same chat.
  const std::vector<ChatCommand> commands = {
      {"chat_events",
       [&](const std::string& c) {
         return Json{{"projectId", p}, {"sessionId", c}};
       }},
      {"transcript",
       [&](const std::string& c) {
         return Json{{"sessionId", c}};
       }},
      {"delete_chat",
       [&](const std::string& c) {
         return Json{{"projectId", elsewhere.text()}, {"sessionId", c}};
       }},
      {"rename_chat",
       [&](const std::string& c) {
         return Json{{"projectId", elsewhere.text()}, {"sessionId", c}, {"title", "Harvest"}};
       }},
      {"resolve_approval",
       [&](const std::string& c) {
         return Json{{"sessionId", c}, {"id", "never-asked"}, {"approved", true}};
       }},
      {"answer_question",
       [&](const std::string& c) {
         return Json{{"sessionId", c}, {"id", "never-asked"}, {"answers", Json::object()}};
       }},
      {"browser_control",
       [&](const std::string& c) {
         return Json{{"sessionId", c}, {"action", "take_over"}};
       }},
      {"run_turn",
       [&](const std::string& c) {
         return Json{{"root", root.string()},
                     {"projectId", elsewhere.text()},
                     {"sessionId", c},
                     {"turnId", Uuid::random().text()},
                     {"text", "hello"},
                     {"attachments", Json::array()},
                     {"onEvent", {{"__qmChannel", 7}}}};
       }},
  };
  const std::string stored = chat.text();
  const std::vector<std::string> forms = {"{" + stored + "}", upper(stored),
                                          without_hyphens(stored), "urn:uuid:" + stored,
                                          "{" + upper(stored) + "}"};
  for (const auto& command : commands) {
    SCOPED_TRACE(command.name);
    const std::string expected = call(command.name, command.args(stored)).json_text();
    EXPECT_EQ(expected.find("invalid UUID"), std::string::npos) << expected;
    for (const auto& form : forms) {
      EXPECT_EQ(call(command.name, command.args(form)).json_text(), expected) << form;
    }
    const std::string refused = call(command.name, command.args("nope")).json_text();
    EXPECT_EQ(refused, Json(kBadUuid).dump());
  }
}

}  // namespace
}  // namespace qm::desktop::chat_id_forms_test
