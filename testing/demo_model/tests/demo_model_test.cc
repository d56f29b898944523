#include <gtest/gtest.h>
#include <httplib.h>

#include "bedrock/event_stream.h"
#include "core/tool_arguments.h"
#include "demo_model/demo_model.h"
#include "skills/skill_tools.h"
#include "tools/conversation_tools.h"
#include "tools/file_tools.h"

namespace qm::testing {
namespace {

constexpr const char* kToken = "demo-token-0123456789abcdef";

Json user(const std::string& text) {
  return {{"role", "user"}, {"content", Json::array({Json{{"text", text}}})}};
}
Json called(const std::string& name, const std::string& id) {
  return {{"role", "assistant"},
          {"content",
           Json::array({Json{
               {"toolUse", {{"toolUseId", id}, {"name", name}, {"input", Json::object()}}}}})}};
}
Json result(const std::string& id, const std::string& text, const std::string& status = "success") {
  return {{"role", "user"},
          {"content", Json::array({Json{{"toolResult",
                                         {{"toolUseId", id},
                                          {"status", status},
                                          {"content", Json::array({Json{{"text", text}}})}}}}})}};
}
Json request(std::initializer_list<Json> messages) { return {{"messages", Json(messages)}}; }

// The text and tool calls of a reply, read back with the app's own frame reader.
struct Heard {
  std::string text;
  std::vector<std::string> tools;
  std::string stop;
};

Heard hear(const std::string& body) {
  bedrock::FrameBuffer buffer;
  buffer.push(body);
  Heard h;
  for (;;) {
    auto next = buffer.decode_frame();
    if (!std::holds_alternative<bedrock::EventFrame>(next)) {
      EXPECT_TRUE(std::holds_alternative<bedrock::NeedMore>(next)) << "a damaged frame";
      break;
    }
    const auto& frame = std::get<bedrock::EventFrame>(next);
    const std::string* type = frame.header(":event-type");
    if (!type) continue;
    Json payload = Json::parse(frame.payload);
    if (*type == "contentBlockDelta" && payload["delta"].contains("text"))
      h.text += payload["delta"]["text"].get<std::string>();
    if (*type == "contentBlockStart" && payload["start"].contains("toolUse"))
      h.tools.push_back(payload["start"]["toolUse"]["name"]);
    if (*type == "messageStop") h.stop = payload["stopReason"];
  }
  return h;
}

Heard ask(const DemoModel& model, const Json& body, int* status = nullptr,
          const std::string& token = kToken) {
  httplib::Client client(model.base_url());
  client.set_read_timeout(30, 0);
  httplib::Headers headers = {{"X-Quenmoor-Authorization", "Bearer " + token}};
  auto res = client.Post("/v1/bedrock/converse-stream/demo-model", headers, body.dump(),
                         "application/json");
  if (!res) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  if (status) *status = res->status;
  if (res->status != 200) return {};
  return hear(res->body);
}

TEST(DemoModel, FirstLooksAtTheFilesThenWritesTheSummary) {
  DemoModel model(kToken, DemoPace{std::chrono::milliseconds(0)});
  Heard first = ask(model, request({user("What is in this project?")}));
  EXPECT_EQ(first.tools, std::vector<std::string>{"list_files"});
  EXPECT_EQ(first.stop, "tool_use");
  Heard summary = ask(model, request({user("What is in this project?"), called("list_files", "f1"),
                                      result("f1", "[\"a.txt\"]")}));
  for (const char* part :
       {"## What is in the project", "- **Letters**", "| Item | Owner | Due |", "```python"})
    EXPECT_NE(summary.text.find(part), std::string::npos) << part;
  EXPECT_EQ(summary.stop, "end_turn");
}

TEST(DemoModel, SkillStopsOnApprovalAndTheContinuationTellsApprovalFromDenial) {
  DemoModel model(kToken, DemoPace{std::chrono::milliseconds(0)});
  Heard asked = ask(model, request({user("Make me a skill for meeting notes")}));
  EXPECT_EQ(asked.tools, std::vector<std::string>{"create_skill"});
  Heard approved = ask(model, request({user("skill"), called("create_skill", "s1"),
                                       result("s1", "Created the skill")}));
  EXPECT_NE(approved.text.find("You approved it"), std::string::npos) << approved.text;
  Heard denied = ask(model, request({user("skill"), called("create_skill", "s1"),
                                     result("s1", "The user denied this action", "error")}));
  EXPECT_NE(denied.text.find("You denied"), std::string::npos) << denied.text;
}

// The engine refuses a call whose arguments do not fit the tool's schema, so
// a scripted call that drifts from the real tool would show "Failed".
TEST(DemoModel, EveryScriptedCallFitsTheRealToolsSchema) {
  const std::shared_ptr<core::Tool> tools[] = {tools::make_list_files_tool(),
                                               tools::make_ask_user_tool(),
                                               skills::make_create_skill_tool("", "")};
  for (const char* said :
       {"What is in this project?", "Make me a skill for meeting notes", "Ask me which tone"}) {
    DemoReply r = script_reply(request({user(said)}));
    for (const DemoStep& step : r.steps) {
      if (step.tool_name.empty()) continue;
      const core::Tool* tool = nullptr;
      for (const auto& t : tools)
        if (t->spec().name == step.tool_name) tool = t.get();
      ASSERT_NE(tool, nullptr) << step.tool_name;
      EXPECT_EQ(core::check_tool_arguments(*tool, step.input), std::nullopt) << said;
    }
  }
}

TEST(DemoModel, AskPutsAQuestionCard) {
  DemoReply r = script_reply(request({user("Ask me which tone to use")}));
  ASSERT_EQ(r.steps.size(), 1u);
  EXPECT_EQ(r.steps[0].tool_name, "ask_user");
  EXPECT_EQ(r.steps[0].input["questions"][0]["kind"], "choice");
}

TEST(DemoModel, RefusesAWrongTokenAndReadsHostileBodies) {
  DemoModel model(kToken, DemoPace{std::chrono::milliseconds(0)});
  int status = 0;
  ask(model, request({user("hi")}), &status, "wrong");
  EXPECT_EQ(status, 401);
  for (const Json& body :
       {Json("text"), Json::array(), Json{{"messages", 3}}, Json{{"messages", Json::array({1})}},
        request({Json{{"role", "user"}, {"content", "x"}}})}) {
    DemoReply r = script_reply(body);
    EXPECT_FALSE(r.steps.empty()) << body.dump();
  }
}

TEST(DemoModel, FramesNeverCutAUtf8Sequence) {
  DemoReply r{{DemoStep{"ééééé 🚀🚀", {}, {}, nullptr}}, "end_turn"};
  Heard h = hear([&] {
    std::string all;
    for (const auto& f : reply_frames(r, 1)) all += f;
    return all;
  }());
  EXPECT_EQ(h.text, "ééééé 🚀🚀");
}

}  // namespace
}  // namespace qm::testing
