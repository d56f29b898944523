// Connecting Notion as a user does it in the real window, against the MCP
// double and its sign-in server over TLS, with a pinned catalogue so the
// Notion tools are ready: "Connect Notion" waits on the system's browser
// (the test browser, the desktop's handler for https) and then reads
// "Connected" with the double's workspace name; a turn is offered
// notion_search and its call reaches the double; "Disconnect…" revokes the
// refresh token there and the card reads "Not connected".
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_mcp/fake_mcp.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "sign_in_browser.h"

namespace qm::testing::notion_e2e_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kCard = "#modal [data-card='notion']";

using sign_in_browser::page_text;
using sign_in_browser::read_file;

Json card_text(WebDriverSession& s, const std::string& part) {
  return sign_in_browser::text_of(s, std::string(kCard) + " " + part);
}

std::string search_reply() {
  return message_start_event() + tool_start_event(0, "call-notion", "notion_search") +
         tool_input_event(0, R"({"query":"price list"})") + block_stop_event(0) +
         message_stop_event("tool_use") + metadata_event(20, 9);
}

std::string done_reply() {
  return message_start_event() + text_delta_event(0, "Found the price list.") +
         block_stop_event(0) + message_stop_event("end_turn") + metadata_event(30, 8);
}

bool offers(const RecordedRequest& request, const std::string& tool) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("toolConfig")) return false;
  for (const Json& t : body["toolConfig"].value("tools", Json::array()))
    if (t.is_object() && t.contains("toolSpec") && t["toolSpec"].value("name", "") == tool)
      return true;
  return false;
}

void open_notion_card(WebDriverSession& s) {
  ASSERT_TRUE(sign_in_browser::open_connections(s)) << page_text(s);
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector(\"" + std::string(kCard) + " .card-status\");", 15000ms))
      << page_text(s);
}

TEST(NotionE2e, ConnectSearchAndDisconnect) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  FakeMcp notion;
  const Json schema = Json::parse(R"({"type":"object","properties":{"query":{"type":"string"}}})");
  Json catalogue = Json::object();
  std::vector<Json> listed;
  for (const char* name : {"notion-search", "notion-fetch", "notion-get-comments"}) {
    catalogue[name] = {{"inputSchema", schema}};
    listed.push_back({{"name", name}, {"inputSchema", schema}});
  }
  notion.set_tools(listed);
  notion.set_tool_result(
      "notion-get-self",
      Json{{"content", {{{"type", "text"}, {"text", R"({"workspace_name":"Acme Ops"})"}}}}});
  notion.set_tool_result("notion-search",
                         Json{{"content", {{{"type", "text"}, {"text", "Price list 2026"}}}}});
  // The browser's first request waits a moment, so the busy button shows.
  Fault slow;
  slow.kind = FaultKind::delay_head;
  slow.delay = 1500ms;
  notion.http().fault("GET", "/authorize", slow);

  FakeRouter router;
  router.push(ScriptedReply::event_stream(search_reply(), "req-search"));
  router.push(ScriptedReply::event_stream(done_reply(), "req-done"));

  const fs::path page_file = sign_in_browser::use_test_browser(env);
  sign_in_browser::write_file(env.home() / "notion-catalogue.json", catalogue.dump());
  env.set("QUENMOOR_TEST_NOTION_ENDPOINT", notion.endpoint());
  env.set("QUENMOOR_TEST_NOTION_CATALOGUE", (env.home() / "notion-catalogue.json").string());
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "notion-e2e-token-0123456789");

  WebDriverSession s(env, {});
  open_notion_card(s);
  EXPECT_EQ(card_text(s, ".card-status"), "Not connected");
  ASSERT_TRUE(s.click_when_there(std::string(kCard) + " [data-act='connect']"));
  EXPECT_TRUE(s.wait_until("const b = document.querySelector(\"" + std::string(kCard) +
                               " [data-act='connect']\"); return !!b && b.disabled && "
                               "b.textContent === 'Finish signing in from your browser…';",
                           5000ms))
      << page_text(s);
  ASSERT_TRUE(s.wait_until("const e = document.querySelector(\"" + std::string(kCard) +
                               " .card-status\"); return !!e && e.textContent === 'Connected';",
                           60000ms))
      << page_text(s) << read_file(page_file);
  EXPECT_EQ(card_text(s, ".account-address"), "Acme Ops");
  ASSERT_NO_FATAL_FAILURE(sign_in_browser::expect_tab_page(
      page_file, "Quenmoor is connected to Notion. You can close this tab and return to the app."));
  const std::string refresh = notion.current_refresh_token();

  // A turn is offered notion_search, and its call reaches the double.
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal .settings-panel');", 5000ms));
  ASSERT_EQ(create_project_by_keyboard(s, "Pricing"), "");
  s.press("Find the price list in Notion");
  s.press(kEnter);
  ASSERT_TRUE(router.wait_for_requests(1, 30000ms)) << page_text(s);
  EXPECT_TRUE(offers(router.requests()[0], "notion_search"));
  ASSERT_TRUE(wait_for(
      [&] {
        s.execute(
            "const b = document.querySelector('[data-act=\"approve\"]'); if (b) b.click(); "
            "return true;");
        return notion.count("tools/call") >= 2;
      },
      30000ms))
      << page_text(s);
  bool searched = false;
  for (const Json& m : notion.messages())
    searched = searched || (m.value("method", "") == "tools/call" &&
                            m["params"].value("name", "") == "notion-search");
  EXPECT_TRUE(searched);
  EXPECT_TRUE(
      s.wait_until("return document.body.innerText.includes('Found the price list.');", 30000ms))
      << page_text(s);

  // Disconnect… revokes at the double and the card reads "Not connected".
  open_notion_card(s);
  ASSERT_NO_FATAL_FAILURE(sign_in_browser::confirm_disconnect(s, kCard, "Disconnect Notion?"));
  ASSERT_TRUE(s.wait_until("const e = document.querySelector(\"" + std::string(kCard) +
                               " .card-status\"); return !!e && e.textContent === 'Not connected';",
                           30000ms))
      << page_text(s);
  EXPECT_EQ(notion.revoked(), std::vector<std::string>{refresh});

  // No token in the page or its storage.
  const Json seen = s.execute(
      "return document.documentElement.outerHTML + JSON.stringify(Object.entries(localStorage));");
  ASSERT_TRUE(seen.is_string());
  EXPECT_EQ(seen.get<std::string>().find(refresh), std::string::npos);
}

}  // namespace
}  // namespace qm::testing::notion_e2e_test
