// Whole turns through the dispatcher: the real store, turn runner, engine,
// hooks, provider and router client against the fake router on loopback.
// A streamed reply asks to rename a file, the rename is held for approval,
// approved, and runs on the continuation; the stored log, read back with
// chat_events, equals what the page's channel carried.
#include <random>

#include "commands_fixture.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "desktop/turn_setup.h"

namespace qm::desktop {
namespace {

using namespace command_testing;
namespace wire = qm::testing;

std::string text_then_rename() {
  return wire::message_start_event() + wire::text_delta_event(0, "I'll rename ") +
         wire::text_delta_event(0, "the draft.") + wire::block_stop_event(0) +
         wire::tool_start_event(1, "call-1", "rename_file") +
         wire::tool_input_event(1, R"({"from":"draft.txt","to":)") +
         wire::tool_input_event(1, R"("final.txt","justification":"asked"})") + wire::block_stop_event(1) +
         wire::message_stop_event("tool_use") + wire::metadata_event(10, 4);
}

std::string text_reply(std::string_view text) {
  return wire::message_start_event() + wire::text_delta_event(0, text) + wire::block_stop_event(0) +
         wire::message_stop_event("end_turn") + wire::metadata_event(12, 2);
}

class TurnEndToEndTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    root_ = dir_ / "home" / "Quenmoor" / "Plans";
    project_ = make_project(root_);
    std::ofstream(root_ / "draft.txt") << "draft";
  }
  // A dispatcher whose accounts reach `auth`'s router (none: accounts off).
  std::unique_ptr<Dispatcher> routed(std::shared_ptr<router::RouterAuth> auth) {
    routed_state_.manage(Service::store, cell_);
    routed_state_.manage(Service::resources, std::make_shared<Resources>(dir_ / "share" / "quenmoor"));
    routed_state_.manage(Service::accounts, auth ? std::make_shared<Accounts>(auth) : std::make_shared<Accounts>());
    routed_state_.manage<TurnScheduler>(Service::scheduler, std::make_shared<NoScheduler>());
    auto d = std::make_unique<Dispatcher>(app_, routed_state_, runtime_);
    install_command_bodies(*d);
    return d;
  }
  Json turn(const std::optional<std::string>& session, const std::string& text) {
    Json args = {{"root", root_.string()}, {"projectId", project_.text()}, {"turnId", Uuid::random().text()},
                 {"text", text},           {"attachments", Json::array()}, {"onEvent", {{"__qmChannel", 7}}}};
    if (session) args["sessionId"] = *session;
    return args;
  }
  // chat_events from `from` as plain JSON, to compare with the stream.
  Json events_from(Dispatcher& d, const std::string& session, int64_t from) {
    Answer a = call(d, "chat_events", {{"projectId", project_.text()}, {"sessionId", session}, {"from", from}});
    EXPECT_TRUE(a.ok()) << a.json_text();
    return Json::parse(a.json_text());
  }
  std::vector<std::string> stored_tags(const std::string& session) {
    std::vector<std::string> out;
    auto log = store().events_from(*Uuid::parse(session), 0);
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    for (const auto& e : *log) out.push_back(std::string(core::event_type_text(e.event)));
    return out;
  }

  fs::path root_;
  Uuid project_;
  ManagedState routed_state_;
};

TEST_F(TurnEndToEndTest, ARenameHeldForApprovalRunsOnTheContinuation) {
  wire::FakeRouter router;
  router.push(wire::ScriptedReply::event_stream(text_then_rename(), "req-1"));
  router.push(wire::ScriptedReply::event_stream(text_reply("Renamed it to final.txt."), "req-2"));
  auto d = routed(std::make_shared<FixedRouterAuth>(router.base_url(), "e2e-token"));

  Answer first = call(*d, "run_turn", turn(std::nullopt, "Rename the draft"));
  ASSERT_TRUE(first.ok()) << first.json_text();
  const std::string session = first.value["session_id"].get<std::string>();
  auto streamed = app_.page_channel->taken();
  ASSERT_FALSE(streamed.empty());
  // Held for approval: nothing renamed yet, the card is in the log.
  EXPECT_TRUE(fs::exists(root_ / "draft.txt"));
  auto tags = stored_tags(session);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "approval_requested"), tags.end());
  EXPECT_EQ(tags.back(), "turn_ended");
  EXPECT_EQ(Json(streamed), events_from(*d, session, first.value["first_seq"].get<int64_t>()));
  EXPECT_EQ(streamed.back()["seq"], first.value["last_seq"]);
  ASSERT_EQ(router.request_count(), 1u);
  const auto requests = router.requests();
  const auto* auth = requests[0].header("x-quenmoor-authorization");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(*auth, "Bearer e2e-token");

  check({{"resolve_approval", {{"sessionId", session}, {"id", "call-1"}, {"approved", true}}, "null"}});
  app_.page_channel->messages.clear();
  Answer second = call(*d, "run_turn", turn(session, ""));
  ASSERT_TRUE(second.ok()) << second.json_text();
  EXPECT_EQ(second.value["session_id"], session);
  EXPECT_FALSE(fs::exists(root_ / "draft.txt"));
  EXPECT_TRUE(fs::exists(root_ / "final.txt"));
  EXPECT_EQ(router.request_count(), 2u);
  auto continued = app_.page_channel->taken();
  EXPECT_EQ(Json(continued), events_from(*d, session, second.value["first_seq"].get<int64_t>()));
  tags = stored_tags(session);
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "user_message"), 1);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "execution_started"), tags.end());

  // The whole chat read fresh: the reply's text joined, ending complete.
  Answer whole = call(*d, "chat_events", {{"projectId", project_.text()}, {"sessionId", session}});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value.back()["event"]["type"], "turn_ended");
  EXPECT_EQ(whole.value.back()["event"]["reason"], "complete");
  Answer found = call(*d, "search_chats", {{"projectId", project_.text()}, {"query", "final"}});
  ASSERT_TRUE(found.ok()) << found.json_text();
  EXPECT_FALSE(found.value.empty());
}

TEST_F(TurnEndToEndTest, WithoutRouterAccessTheChatEndsWithTheAccountsOffError) {
  auto d = routed(nullptr);
  Answer a = call(*d, "run_turn", turn(std::nullopt, "hello"));
  ASSERT_TRUE(a.ok()) << a.json_text();
  const std::string session = a.value["session_id"].get<std::string>();
  auto log = store().events_from(*Uuid::parse(session), 0);
  ASSERT_TRUE(log.ok());
  bool saw_error = false;
  for (const auto& e : *log) {
    if (const auto* error = std::get_if<ev::Error>(&e.event)) {
      saw_error = true;
      EXPECT_EQ(error->kind, core::ErrorKind::turn_setup);
      EXPECT_EQ(error->message, kAccountsOff);
    }
  }
  EXPECT_TRUE(saw_error) << Json(app_.page_channel->taken()).dump();
  const auto* ended = std::get_if<ev::TurnEnded>(&log->back().event);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, core::TurnEndReason::error);
}

// The page's consumer of a turn's records: a record is drawn only when its
// seq is past the highest drawn, so late and repeated records are dropped.
struct PageConsumer {
  int64_t highest = 0;
  std::vector<Json> drawn;
  void accept(const Json& record) {
    const int64_t seq = record["seq"].get<int64_t>();
    if (seq <= highest) return;
    highest = seq;
    drawn.push_back(record);
  }
};

// Turns whose channel, in 200 seeded deliveries, loses its tail (the page
// went away), repeats records and delivers some only after the answer, some
// of those while the catch-up is being fetched: the records drawn, merged
// with chat_events from the larger of the highest seq drawn plus one and
// first_seq, up to last_seq, are every record of the turn once, in order, as
// a fresh load. Each real turn is delivered ten ways, to keep the test fast.
TEST_F(TurnEndToEndTest, ALossyChannelMergedWithTheCatchUpGivesEveryRecordOnce) {
  constexpr uint32_t kTurns = 20;
  constexpr uint32_t kDeliveriesPerTurn = 10;
  constexpr uint32_t kTurnsPerChat = 5;
  wire::FakeRouter router;
  auto d = routed(std::make_shared<FixedRouterAuth>(router.base_url(), "e2e-token"));
  std::optional<std::string> session;
  size_t cut_runs = 0, late_runs = 0, repeated = 0;
  for (uint32_t turn_index = 0; turn_index < kTurns; ++turn_index) {
    std::mt19937 turn_rng(turn_index);
    std::string frames = wire::message_start_event();
    const uint32_t deltas = 1 + turn_rng() % 4;
    for (uint32_t i = 0; i < deltas; ++i) frames += wire::text_delta_event(0, "part " + std::to_string(i) + ". ");
    frames += wire::block_stop_event(0) + wire::message_stop_event("end_turn") + wire::metadata_event(12, 2);
    router.push(wire::ScriptedReply::event_stream(frames, "req-" + std::to_string(turn_index)));
    if (turn_index % kTurnsPerChat == 0) session.reset();
    app_.page_channel->messages.clear();

    Answer answer = call(*d, "run_turn", turn(session, "Say something, " + std::to_string(turn_index)));
    ASSERT_TRUE(answer.ok()) << answer.json_text();
    session = answer.value["session_id"].get<std::string>();
    const int64_t first = answer.value["first_seq"].get<int64_t>();
    const int64_t last = answer.value["last_seq"].get<int64_t>();
    const std::vector<Json> sent = app_.page_channel->taken();
    ASSERT_FALSE(sent.empty());
    std::vector<Json> fresh;
    for (const auto& record : events_from(*d, *session, first))
      if (record["seq"].get<int64_t>() <= last) fresh.push_back(record);
    ASSERT_EQ(Json(sent), Json(fresh)) << "the channel carried exactly the turn's records";

    for (uint32_t k = 0; k < kDeliveriesPerTurn; ++k) {
      const uint32_t seed = turn_index * kDeliveriesPerTurn + k;
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
      // What reaches the page, in the channel's order.
      const size_t kept = pick(3) == 0 ? pick(sent.size() + 1) : sent.size();
      cut_runs += kept < sent.size();
      std::vector<Json> delivered;
      for (size_t i = 0; i < kept; ++i) {
        delivered.push_back(sent[i]);
        if (pick(4) == 0) delivered.push_back(sent[i]), ++repeated;
      }
      const size_t before = pick(delivered.size() + 1);
      const size_t during = before + pick(delivered.size() - before + 1);
      late_runs += before < delivered.size();

      PageConsumer page;
      for (size_t i = 0; i < before; ++i) page.accept(delivered[i]);
      if (page.highest < last) {
        const Json fetched = events_from(*d, *session, std::max(page.highest + 1, first));
        for (size_t i = before; i < during; ++i) page.accept(delivered[i]);
        for (const auto& record : fetched)
          if (record["seq"].get<int64_t>() <= last) page.accept(record);
      } else {
        for (size_t i = before; i < during; ++i) page.accept(delivered[i]);
      }
      for (size_t i = during; i < delivered.size(); ++i) page.accept(delivered[i]);
      ASSERT_EQ(Json(page.drawn), Json(fresh));
    }
  }
  // The seeds cover each kind of loss.
  EXPECT_GT(cut_runs, 20u);
  EXPECT_GT(late_runs, 100u);
  EXPECT_GT(repeated, 100u);
}

}  // namespace
}  // namespace qm::desktop
