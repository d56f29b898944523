// The agent refresh's prompt, byte for byte, and the scope hook's decision
// at every hook point and for each kind of tool call.
#include "tools/dashboard/refresh.h"

#include <gtest/gtest.h>

namespace qm::tools::dashboard::refresh_test {
namespace {

// The schema is parsed once and shared by the calls in AgentRefreshPrompt. It is compact and puts
// "type" first, so a prompt that copied this text instead of printing the parsed value would not
// match kSchemaText.
const Json& refresh_schema() {
  static const Json schema = Json::parse(
      R"({"type": "object", "properties": {"total": {"type": "number", "description": "Sum, €"}}})");
  return schema;
}

const char* const kSchemaText = R"({
  "properties": {
    "total": {
      "description": "Sum, €",
      "type": "number"
    }
  },
  "type": "object"
})";

// Builds the whole prompt around failure_part, which goes straight after the first sentence. The
// part brings its own leading blank line, so an empty string leaves no gap. The \x escapes are the
// UTF-8 bytes of the curly quotes around the title.
std::string expected_prompt(const std::string& failure_part) {
  return "Refresh the data of the dashboard \xe2\x80\x9cSales 2026\xe2\x80\x9d "
         "(dashboards/sales-2026/)." +
         failure_part +
         "\n\nGather the latest data from its sources with the read tools, then call "
         "update_dashboard_data once, with name \"sales-2026\" and the complete new data.json. "
         "The data must match this schema:\n" +
         kSchemaText +
         "\n\nA refresh can only read the dashboard's sources and update its data: it never "
         "changes the template, and any other tool stops the run for the user's approval. If the "
         "sources can't be read, say what's missing and stop without updating the data.\n\nHow "
         "this dashboard's data is gathered, as written when it was built:\nCount this week's "
         "invoices in invoices/.";
}

TEST(DashboardRefreshSetup, AgentRefreshPrompt) {
  const std::string instructions = "Count this week's invoices in invoices/.";
  EXPECT_EQ(agent_refresh_prompt("sales-2026", "Sales 2026", refresh_schema(), instructions,
                                 std::nullopt),
            expected_prompt(""));
  EXPECT_EQ(
      agent_refresh_prompt("sales-2026", "Sales 2026", refresh_schema(), instructions,
                           "the refresh was stopped"),
      expected_prompt("\n\nIts recipe couldn't refresh it this time: the refresh was stopped."));
  // The reason goes in as given and the sentence adds its own full stop, so a reason that ends in
  // one shows two.
  EXPECT_EQ(agent_refresh_prompt("sales-2026", "Sales 2026", refresh_schema(), instructions,
                                 "the source is gone."),
            expected_prompt("\n\nIts recipe couldn't refresh it this time: the source is gone.."));
  // Without instructions there is no prompt at all, even when a failure reason is given, so a
  // caller must handle the empty result.
  EXPECT_EQ(agent_refresh_prompt("sales-2026", "Sales 2026", refresh_schema(), std::nullopt,
                                 "the refresh was stopped"),
            std::nullopt);
}

TEST(DashboardRefreshSetup, ScopeDecisions) {
  // The callback names one extra read tool. That is why notion_fetch passes below while
  // notion_update_page, which it rejects, needs approval.
  RefreshScope scope("sales-2026", [](std::string_view tool) { return tool == "notion_fetch"; });
  const std::string reason =
      "A refresh of the sales-2026 dashboard can only read its sources and update its data";
  // Each call builds a fresh context, so no tool name or payload carries over from the case
  // before.
  const auto decide = [&](core::HookPoint point, std::optional<std::string> tool, Json payload) {
    core::HookContext ctx;
    ctx.tool = std::move(tool);
    ctx.payload = std::move(payload);
    return scope.evaluate(point, ctx);
  };
  using Type = core::HookDecision::Type;
  EXPECT_EQ(decide(core::HookPoint::session_turn_start, std::nullopt, Json()).type, Type::allow);
  EXPECT_EQ(decide(core::HookPoint::pre_model_call, std::nullopt, Json()).type, Type::allow);
  // A tool name that would need approval at pre_tool_call is let through here: the hook point is
  // decided before the tool counts.
  EXPECT_EQ(decide(core::HookPoint::pre_model_call, "create_dashboard", Json()).type, Type::allow);
  struct Case {
    const char* tool;
    Json arguments;
    bool allowed;
  };
  // update_dashboard_data passes when the payload is an object whose "name" is the text
  // "sales-2026". Another name, a list holding the right name, no name or a bare string all need
  // approval. Tool names match exactly, so "Read_file" isn't read_file.
  const Case cases[] = {
      {"list_files", Json::object(), true},
      {"search_files", Json::object(), true},
      {"read_file", Json::object(), true},
      {"read_xlsx", Json::object(), true},
      {"read_docx", Json::object(), true},
      {"read_pdf", Json::object(), true},
      {"calendar_list_events", Json::object(), true},
      {"email_search", Json::object(), true},
      {"email_read_thread", Json::object(), true},
      {"notion_fetch", Json::object(), true},
      {"notion_update_page", Json::object(), false},
      {"update_dashboard_data", Json{{"name", "sales-2026"}}, true},
      {"update_dashboard_data", Json{{"name", "costs"}}, false},
      {"update_dashboard_data", Json{{"name", Json::array({"sales-2026"})}}, false},
      {"update_dashboard_data", Json::object(), false},
      {"update_dashboard_data", Json("sales-2026"), false},
      {"create_dashboard", Json{{"name", "sales-2026"}}, false},
      {"email_send", Json::object(), false},
      {"run_python", Json::object(), false},
      {"Read_file", Json::object(), false},
      {"", Json::object(), false},
  };
  for (const auto& c : cases) {
    const auto decision = decide(core::HookPoint::pre_tool_call, c.tool, c.arguments);
    if (c.allowed) {
      EXPECT_EQ(decision.type, Type::allow) << c.tool << " " << c.arguments;
    } else {
      // A call outside the scope is put to the user rather than denied, as the prompt says, and
      // each such case carries the same reason.
      EXPECT_EQ(decision.type, Type::require_approval) << c.tool << " " << c.arguments;
      EXPECT_EQ(decision.reason, reason);
    }
  }
  // A tool call with no tool name falls to approval as well.
  EXPECT_EQ(decide(core::HookPoint::pre_tool_call, std::nullopt, Json()).type,
            Type::require_approval);
}

}  // namespace
}  // namespace qm::tools::dashboard::refresh_test
