// Web research in the real application: the switch of Settings › Connections
// stored and read back, and the chat's offer to turn research on leading to
// a next turn whose model request, as the fake router records it, offers
// the web tools.
#include <gtest/gtest.h>

#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"

namespace qm::testing::web_research_e2e_test {
namespace {

using namespace std::chrono_literals;

// The clicks use this constant, while `open_connections` and `card_state` spell the same selector
// out in their scripts, so a renamed id must change in all three.
constexpr const char* kSwitch = "#modal #webResearchSwitch";

bool ready(WebDriverSession& s) {
  return s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms);
}

// `dump()` keeps the text as a quoted JSON string with its line breaks escaped, so a failure
// message stays on one line.
std::string body_text(WebDriverSession& s) {
  return s.execute("return document.body.innerText;").dump();
}

// A reply without "ok" reads as null, the value the second test expects while nothing has been
// stored.
Json stored_research(WebDriverSession& s) {
  return invoke(s, "state_get", {{"key", "settings.web_research"}}).value("ok", Json());
}

// Both values come from one script, so they belong to the same moment. A missing element gives
// null, which equals none of the expected pairs and so fails the comparison.
Json card_state(WebDriverSession& s) {
  return s.execute(
      "const sw = document.querySelector('#modal #webResearchSwitch');"
      "const st = document.querySelector('#modal [data-web-research-status]');"
      "return sw && st ? [sw.checked, st.textContent] : null;");
}

// ASSERT_TRUE needs a void function and returns only from this one: after a failure here the
// calling test still goes on to its next line.
void open_connections(WebDriverSession& s) {
  s.press(",", kControl);
  ASSERT_TRUE(s.click_when_there("#modal [data-section='connections']"));
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal #webResearchSwitch');", 15000ms))
      << body_text(s);
}

TEST(WebResearchE2e, TheSwitchIsStoredAndHoldsWhenSettingsIsOpenedAgain) {
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  WebDriverSession s(env, {});
  ASSERT_TRUE(ready(s)) << body_text(s);
  open_connections(s);
  EXPECT_EQ(card_state(s), Json::array({false, "Off"}));
  EXPECT_EQ(s.execute("return document.querySelector('#modal [data-card=web-research] h4')"
                      ".textContent;"),
            "Web research — Firecrawl");

  ASSERT_TRUE(s.click_when_there(kSwitch));
  // The card is compared at once, so it must change with the click itself; the store is polled
  // because the write may land later.
  EXPECT_EQ(card_state(s), Json::array({true, "On"}));
  EXPECT_TRUE(wait_for([&] { return stored_research(s) == "on"; }, 10000ms)) << stored_research(s);

  // Closed and opened again: the card reads what was stored.
  s.press(kEscape);
  // Without this wait, `open_connections` could find the old panel's switch still in the page, and
  // the check would not show a fresh read.
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal .settings-panel');", 5000ms));
  open_connections(s);
  EXPECT_EQ(card_state(s), Json::array({true, "On"}));

  ASSERT_TRUE(s.click_when_there(kSwitch));
  // Switching off stores "off" rather than removing the key, and it must be stored before the
  // reload below, which checks it.
  EXPECT_TRUE(wait_for([&] { return stored_research(s) == "off"; }, 10000ms)) << stored_research(s);

  // The page started again, with nothing of its own kept: the store decides.
  s.execute(
      "window.__beforeReload = true; localStorage.clear(); setTimeout(() => location.reload(), "
      "0); return true;");
  // The old page is still marked ready until it unloads, so ready alone proves nothing; the flag
  // on `window` disappears only with the old document.
  ASSERT_TRUE(s.wait_until(
      "return document.body.dataset.ready === 'ready' && !window.__beforeReload;", 30000ms))
      << body_text(s);
  open_connections(s);
  EXPECT_EQ(card_state(s), Json::array({false, "Off"}));
}

// Text in block 0, then a tool call in block 1, ended by "tool_use": the application has to answer
// the call with another request in the same turn.
std::string offer_reply() {
  return message_start_event() + text_delta_event(0, "Checking the web.") + block_stop_event(0) +
         tool_start_event(1, "call-research", "request_web_research") +
         tool_input_event(1, R"({"reason":"current zoning rules"})") + block_stop_event(1) +
         message_stop_event("tool_use") + metadata_event(20, 9);
}

std::string text_reply(const std::string& text) {
  return message_start_event() + text_delta_event(0, text) + block_stop_event(0) +
         message_stop_event("end_turn") + metadata_event(30, 8);
}

// Whether the model request offers the tool (its tool list, not its history).
bool lists(const RecordedRequest& request, const std::string& tool) {
  // With exceptions off, a malformed body parses to a discarded value, which is no object and
  // gives false. An expected absence therefore means something only beside a tool found in the
  // same request, as both checks below have.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("toolConfig")) return false;
  for (const Json& t : body["toolConfig"].value("tools", Json::array())) {
    if (t.is_object() && t.contains("toolSpec") && t["toolSpec"].value("name", "") == tool)
      return true;
  }
  return false;
}

TEST(WebResearchE2e, TheOfferTurnsResearchOnForTheNextTurn) {
  FakeRouter router;
  // Replies are queued in the order of the requests: the offer, the follow-up to its tool call,
  // then the user's second message.
  router.push(ScriptedReply::event_stream(offer_reply(), "req-offer"));
  router.push(ScriptedReply::event_stream(
      text_reply("Web research is off; the button below turns it on."), "req-off"));
  router.push(ScriptedReply::event_stream(text_reply("Searching now."), "req-on"));
  DesktopEnvironment env(/*with_keyring=*/true);
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "web-research-token-0123456789");
  WebDriverSession s(env, {});
  ASSERT_TRUE(ready(s)) << body_text(s);
  ASSERT_EQ(create_project_by_keyboard(s, "Zoning"), "");

  s.press("What are the current zoning rules?");
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('.research-card button');", 30000ms))
      << body_text(s);
  ASSERT_TRUE(router.wait_for_requests(2));
  {
    const auto requests = router.requests();
    EXPECT_TRUE(lists(requests[0], "request_web_research"));
    EXPECT_FALSE(lists(requests[0], "web_search"));
    EXPECT_FALSE(lists(requests[0], "read_web_page"));
  }
  // Showing the offer stores nothing; the setting stays unset until the button is clicked.
  EXPECT_EQ(stored_research(s), Json());

  ASSERT_TRUE(s.click_when_there(".research-card button"));
  ASSERT_TRUE(s.wait_until(
      "return document.querySelector('.research-card').textContent.includes('Web research is on');",
      10000ms))
      << body_text(s);
  // Read once without polling, so the setting must already be stored when the card says research
  // is on.
  EXPECT_EQ(stored_research(s), "on");
  // No Firecrawl request came of the offer itself.
  EXPECT_EQ(router.request_count(), 2u);

  ASSERT_TRUE(s.click_when_there("#prompt"));
  s.press("Please look them up");
  s.press(kEnter);
  ASSERT_TRUE(router.wait_for_requests(3, 30000ms)) << body_text(s);
  // Taken afresh, since the earlier list ended with its block; index 2 is the first request after
  // the two of the offer's turn.
  const auto requests = router.requests();
  EXPECT_EQ(requests[2].path, requests[0].path);
  EXPECT_TRUE(lists(requests[2], "web_search"));
  EXPECT_TRUE(lists(requests[2], "read_web_page"));
  // Once research is on, the offer tool gives way to the two web tools.
  EXPECT_FALSE(lists(requests[2], "request_web_research"));
  EXPECT_TRUE(s.wait_until("return document.body.innerText.includes('Searching now.');", 15000ms));
}

}  // namespace
}  // namespace qm::testing::web_research_e2e_test
