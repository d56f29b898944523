// The switch over the real store, the tool set it gives, and the slots of
// the three tools.
#include <gtest/gtest.h>

#include <thread>

#include "web_fixture.h"

namespace qm::search::web_tools_test {
namespace {

using web_fixture::firecrawl_ok;
using web_fixture::WebFixture;

// Checks the web research switch against a real store, then the tools built on it. The first group
// writes values to the store and asks the gate after each one. The second builds the tool list
// through the fixture's switch and account and calls the tools directly. The router's request
// count shows whether a refusal came before or after anything was sent.
class WebResearchSwitch : public WebFixture {};

TEST_F(WebResearchSwitch, OnlyTheTextOnIsOn) {
  auto gate = web_research_gate(store_);
  EXPECT_FALSE((*gate)());
  // The match is exact: case, spaces and a line feed all count. The closing "on" follows several
  // off values, so it also shows that the same gate can turn back on.
  const std::pair<const char*, bool> cases[] = {
      {"on", true}, {"off", false}, {"On", false},   {"on ", false}, {" on", false},
      {"", false},  {"ON", false},  {"on\n", false}, {"on", true},
  };
  for (const auto& [value, on] : cases) {
    ASSERT_TRUE(store_->kv_set(kWebResearchKey, value).ok());
    EXPECT_EQ((*gate)(), on) << '"' << value << '"';
    EXPECT_EQ(web_research_enabled(*store_), on) << '"' << value << '"';
  }
  // Copies share one object, and every question reads the store again.
  auto copy = gate;
  // Same pointer, so the "off" written next must show through the copy as well.
  EXPECT_EQ(copy.get(), gate.get());
  ASSERT_TRUE(store_->kv_set(kWebResearchKey, "off").ok());
  EXPECT_FALSE((*copy)());
}

TEST_F(WebResearchSwitch, AStoreThatCannotBeReadIsOff) {
  // Starts from a working "on", so the later refusal can only come from the lost table.
  ASSERT_TRUE(store_->kv_set(kWebResearchKey, "on").ok());
  auto gate = web_research_gate(store_);
  ASSERT_TRUE((*gate)());
  ASSERT_TRUE(
      store_->with_connection([](store::Connection& c) { return c.execute("DROP TABLE kv"); })
          .ok());
  // Confirms that the read really fails; a missing key in a healthy store would be a different
  // case.
  EXPECT_FALSE(store_->kv_get(kWebResearchKey).ok());
  EXPECT_FALSE((*gate)());
  web_switch_ = gate;
  auto out = search(Json{{"query", "q"}, {"limit", 1}});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), kWebResearchOff);
  EXPECT_EQ(router_.request_count(), 0u);
  // Without a store there is still a gate to call, and it answers off.
  EXPECT_FALSE((*web_research_gate(nullptr))());
}

class WebTools : public WebFixture {};

TEST_F(WebTools, TheSwitchDecidesTheToolsOnce) {
  on_ = false;
  EXPECT_TRUE(web_tools(auth_, web_switch_, log_).empty());
  on_ = true;
  auto tools = web_tools(auth_, web_switch_, log_);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->spec().name, "web_search");
  EXPECT_EQ(tools[1]->spec().name, "read_web_page");
  // A null switch gives no tools even while on_ is true.
  EXPECT_TRUE(web_tools(auth_, nullptr, log_).empty());

  // Turned off mid-turn: the tools it gave refuse their next call unsent.
  on_ = false;
  // The list was built while the switch was on, so this shows that the tools ask it again at each
  // call.
  EXPECT_EQ(tools[0]->call(context(), Json{{"query", "q"}, {"limit", 1}}, {}).error(),
            kWebResearchOff);
  EXPECT_EQ(tools[1]->call(context(), Json{{"url", "https://a.example/"}}, {}).error(),
            kWebResearchOff);
  EXPECT_EQ(router_.request_count(), 0u);
}

TEST_F(WebTools, WithoutAnAccountTheToolsAreOfferedAndRefuseUnsent) {
  // A missing account doesn't shorten the list, unlike a switch that is off; the refusal comes at
  // the call.
  auto tools = web_tools(nullptr, web_switch_, log_);
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->call(context(), Json{{"query", "q"}, {"limit", 1}}, {}).error(),
            "Sign in to Quenmoor to chat.");
  EXPECT_EQ(tools[1]->call(context(), Json{{"url", "https://a.example/"}}, {}).error(),
            "Sign in to Quenmoor to chat.");
  EXPECT_EQ(router_.request_count(), 0u);
}

TEST_F(WebTools, StopEndsARequestInFlight) {
  auto tools = web_tools(auth_, web_switch_, log_, client_);
  web_fixture::ScriptedReply slow = firecrawl_ok(Json::object());
  // Long enough that the stop arrives while the call still waits for the reply's head.
  slow.head_delay = router::Millis(4000);
  router_.push(std::move(slow));
  CancellationSource stop;
  std::thread stopper([&] {
    // Waiting for the first request puts the cancel after the send. Cancelling at once could stop
    // the call before it started, which is the other case below.
    router_.wait_for_requests(1);
    stop.cancel();
  });
  auto out = tools[0]->call(context(), Json{{"query", "q"}, {"limit", 1}}, stop.token());
  // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
  // joinable ends the process.
  stopper.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().starts_with("Firecrawl search failed")) << out.error();
  // Stopped before it starts, nothing goes out.
  EXPECT_EQ(tools[1]->call(context(), Json{{"url", "https://a.example/"}}, stop.token()).error(),
            "the call was stopped before anything was sent");
  // Still the one search request; the page read with the cancelled token added none.
  EXPECT_EQ(router_.request_count(), 1u);
}

TEST_F(WebTools, TheSlotsOfTheThreeTools) {
  core::ToolList all = web_tools(auth_, web_switch_, log_);
  all.push_back(make_request_web_research_tool());
  // Matched to the tools by position, so a tool added to the list needs its entry here at the same
  // index.
  const core::ToolEffect effects[] = {core::ToolEffect::read_only, core::ToolEffect::read_only,
                                      core::ToolEffect::conversation_only};
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& tool = all[i];
    EXPECT_EQ(tool->effect(), effects[i]);
    EXPECT_FALSE(tool->overwrites(context(), Json{{"url", "https://a.example/"}}));
    // Empty arguments, without even the required keys, still prepare successfully and yield no
    // value.
    auto prepared = tool->prepare(context(), Json::object(), CancellationToken());
    ASSERT_TRUE(prepared.ok());
    EXPECT_EQ(*prepared, std::nullopt);
    EXPECT_EQ(tool->leave_out(Json::object(), Json::object()).error(),
              "this approval card has no parts to leave out");
    EXPECT_EQ(tool->retry_hint(), "Check whether it happened before you ask for it again.");
    EXPECT_EQ(tool->spec().input_schema["additionalProperties"], false);
  }
  EXPECT_EQ(all[0]->spec().input_schema["required"], Json::array({"query", "limit"}));
  EXPECT_EQ(all[1]->spec().input_schema["required"], Json::array({"url"}));
  EXPECT_EQ(all[2]->spec().input_schema["properties"]["reason"]["description"],
            "In a few words, what you would look up on the web, without client names or "
            "identifiers.");
}

TEST_F(WebTools, RequestWebResearchAnswersTheSameWhateverItIsGiven) {
  auto tool = make_request_web_research_tool();
  const Json expected = {
      {"text",
       "Web research is off. The user now sees a button that turns it on, which names Firecrawl "
       "and what it receives. Tell them in one sentence that web research is off and that the "
       "button turns it on, then answer what you can without the web. Don't call "
       "request_web_research again in this reply."},
      {"web_research", "off"}};
  // No arguments, a valid reason, a wrong type with an unknown key, and JSON null: the tool must
  // not depend on their shape.
  for (const Json& args : {Json::object(), Json{{"reason", "zoning"}},
                           Json{{"reason", 5}, {"extra", true}}, Json(nullptr)}) {
    auto out = tool->call(context(), args, {});
    ASSERT_TRUE(out.ok());
    // The result holding a value and the tool's own ok flag are separate, so both are checked.
    EXPECT_TRUE(out->ok);
    EXPECT_TRUE(out->provenance.empty());
    EXPECT_EQ(out->content, expected);
  }
  EXPECT_EQ(router_.request_count(), 0u);
}

}  // namespace
}  // namespace qm::search::web_tools_test
