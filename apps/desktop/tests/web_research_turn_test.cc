// Web research in real turns: the runner, the engine and its hooks over a
// real encrypted store, a scripted model, and Firecrawl's exchange with the
// fake router in its wire format.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "desktop/turns/turn_runner.h"
#include "fake_router/fake_auth.h"
#include "fake_router/fake_router.h"
#include "recording_channel.h"
#include "testing/engine/doubles.h"
#include "turn_home_fixture.h"

// A namespace of its own: the sources of this executable may be compiled as one.
namespace qm::desktop::web_research_turn_test {
namespace {

namespace ev = core::events;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::ReplyStep;
using qm::testing::ScriptedProvider;
using qm::testing::ScriptedReply;

// Wraps `data` in the envelope a successful Firecrawl answer has, so each test spells out just the
// part that differs between a search and a page read.
ScriptedReply firecrawl_reply(const Json& data) {
  return ScriptedReply::with_status(200, Json{{"success", true}, {"data", data}}.dump());
}

// Each test queues the model's replies and the router's answers, runs a turn, then checks the
// recorded events and what reached the router. Both queues are used in order, so the pushes must
// follow the order of the calls the turn will make.
class WebResearchTurn : public ::testing::Test, protected TurnHome {
 protected:
  void SetUp() override {
    make_turn_home("qm-web-turns-");
    // A fatal assertion inside a helper returns from that helper alone, so without this check
    // SetUp would go on to use `cell_` from a half-made home.
    if (HasFatalFailure()) return;
    env_.router = std::make_shared<qm::testing::FakeAuth>(router_.base_url());
    store_ = *cell_->handle();
  }
  void TearDown() override {
    // Dropped before the home is cleared; otherwise this shared pointer would keep the store alive
    // while its home goes away.
    store_.reset();
    clear_turn_home();
  }

  TurnArgs args(std::string text, std::optional<std::string> session = std::nullopt) {
    TurnArgs a = turn_args(std::move(text), std::move(session));
    a.channel = std::make_shared<RecordingChannel>();
    return a;
  }
  void research(const char* value) {
    // The assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(store_->kv_set("settings.web_research", value).ok());
  }
  // The tool names the model was given in its request number `request`, counted from 0. `at`
  // throws when the model was asked fewer times than that.
  std::vector<std::string> offered(size_t request) {
    std::vector<std::string> names;
    const auto requests = model_->requests();
    for (const auto& t : requests.at(request).tools) names.push_back(t.name);
    return names;
  }
  static bool has(const std::vector<std::string>& names, const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  // The scripted model does not go through this router, so its request count covers web research
  // traffic alone.
  qm::testing::FakeRouter router_;
  std::shared_ptr<store::Store> store_;
};

TEST_F(WebResearchTurn, WhileOffTheStandInIsOfferedAndItsResultRecorded) {
  research("off");
  model_->push({ReplyStep::call("w1", "request_web_research", Json{{"reason", "zoning"}})});
  model_->push({ReplyStep::text("Web research is off.")});
  auto answer = run_user_turn(args("What are the zoning rules?"), env_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto tools = offered(0);
  EXPECT_TRUE(has(tools, "request_web_research"));
  EXPECT_FALSE(has(tools, "web_search"));
  EXPECT_FALSE(has(tools, "read_web_page"));
  const auto all = chat_events(answer->session_id);
  const auto* result = result_of(all, "w1");
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->ok);
  EXPECT_EQ(result->content["web_research"], "off");
  EXPECT_EQ(router_.request_count(), 0u);
}

TEST_F(WebResearchTurn, TurnedOffMidTurnTheNextCallSendsNothing) {
  research("on");
  // The setting changes while the reply is being played: after the request that offered
  // `web_search`, before `s1` is carried out. The refusal therefore has to come from a check made
  // at the call, not from the list of tools offered.
  model_->push({ReplyStep::run([this] { research("off"); }),
                ReplyStep::call("s1", "web_search", Json{{"query", "rates"}, {"limit", 3}})});
  model_->push({ReplyStep::text("Stopped.")});
  auto answer = run_user_turn(args("Look up rates"), env_);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(has(offered(0), "web_search"));
  EXPECT_FALSE(has(offered(0), "request_web_research"));
  const auto all = chat_events(answer->session_id);
  const auto* result = result_of(all, "s1");
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->content["error"],
            "Web research is off, so nothing was sent to Firecrawl. The user can turn it on in "
            "Settings, under Connections.");
  EXPECT_EQ(router_.request_count(), 0u);
}

TEST_F(WebResearchTurn, ARedirectIsRefusedAndItsTargetReadOnlyOnceApproved) {
  research("on");
  const std::string hit = "https://council.example/zoning";
  const std::string elsewhere = "https://mirror.example/zoning-copy";
  // Answers are queued in the order they will be fetched: the search, the read of `hit`, then the
  // read of `elsewhere`, which must stay unused until the approval.
  router_.push(firecrawl_reply(
      Json{{"web", Json::array({Json{{"url", hit}, {"title", "Zoning"}, {"description", "d"}}})}}));
  router_.push(firecrawl_reply(Json{{"markdown", "REDIRECTED PAGE TEXT"},
                                    {"metadata", {{"url", elsewhere}, {"title", "Copy"}}}}));
  // Once approved the page is read wherever it ended, with no address check.
  router_.push(
      firecrawl_reply(Json{{"markdown", "APPROVED PAGE TEXT"},
                           {"metadata", {{"url", "https://cdn.example/z"}, {"title", "Copy"}}}}));
  model_->push({ReplyStep::call("s1", "web_search", Json{{"query", "zoning"}, {"limit", 1}})});
  model_->push({ReplyStep::call("r1", "read_web_page", Json{{"url", hit}})});
  model_->push({ReplyStep::call("r2", "read_web_page", Json{{"url", elsewhere}})});
  auto first = run_user_turn(args("Zoning rules?"), env_);
  ASSERT_TRUE(first.ok()) << first.error();

  auto all = chat_events(first->session_id);
  const auto* redirected = result_of(all, "r1");
  ASSERT_NE(redirected, nullptr);
  EXPECT_FALSE(redirected->ok);
  EXPECT_EQ(redirected->content["redirected_to"], elsewhere);
  EXPECT_TRUE(redirected->provenance.empty());
  // The model may learn where the page led, but none of the text found there.
  EXPECT_EQ(redirected->content.dump().find("REDIRECTED PAGE TEXT"), std::string::npos);
  // The hit was read without a card; the address it led to waits on one.
  bool card_for_r1 = false, card_for_r2 = false;
  for (const auto& e : all) {
    if (const auto* card = core::event_if<ev::ApprovalRequested>(e.event)) {
      card_for_r1 = card_for_r1 || card->id == "r1";
      card_for_r2 = card_for_r2 || card->id == "r2";
    }
  }
  EXPECT_FALSE(card_for_r1);
  EXPECT_TRUE(card_for_r2);
  // No result yet: the first turn ended with `r2` still waiting.
  EXPECT_EQ(result_of(all, "r2"), nullptr);
  // The search and the read of `hit`; a third request here would mean the page was fetched before
  // approval.
  ASSERT_EQ(router_.request_count(), 2u);

  // The approval is appended straight to the session's events, tied to the waiting call by its id
  // `r2`.
  ASSERT_TRUE(
      store_
          ->append(*Uuid::parse(first->session_id),
                   ev::ApprovalResolved{"r2", true, "desktop-user", std::nullopt, std::nullopt})
          .ok());
  model_->push({ReplyStep::text("Here is what it says.")});
  // Empty text with the same session id carries the waiting session on: `r2` runs first, then the
  // model gets its closing reply.
  auto second = run_user_turn(args("", first->session_id), env_);
  ASSERT_TRUE(second.ok()) << second.error();
  // Read again because the earlier events predate the approval. Pointers taken from the old list,
  // such as `redirected`, must not be used after this.
  all = chat_events(first->session_id);
  const auto* approved = result_of(all, "r2");
  ASSERT_NE(approved, nullptr);
  ASSERT_TRUE(approved->ok) << approved->content.dump();
  const std::string text = approved->content["text"];
  EXPECT_NE(text.find("APPROVED PAGE TEXT"), std::string::npos) << text;
  const auto requests = router_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].path, "/v1/firecrawl/scrape");
  // The address asked for is the one on the approved call, even though the answer reports that the
  // page ended elsewhere.
  EXPECT_EQ(Json::parse(requests[2].body)["url"], elsewhere);
}

}  // namespace
}  // namespace qm::desktop::web_research_turn_test
