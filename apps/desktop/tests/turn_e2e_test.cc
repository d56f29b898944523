// Whole turns through the dispatcher: the real store, turn runner, engine,
// hooks, provider and router client against the fake router on loopback.
// A streamed reply asks to rename a file, the rename is held for approval,
// approved, and runs on the continuation; the stored log, read back with
// chat_events, equals what the page's channel carried. A Word document is
// read, edited on a card with one change unticked, and saved as a copy;
// another is replaced, its previous version kept in the project trash.
#include <random>
#include <thread>

#include "commands_fixture.h"
#include "desktop/turns/turn_setup.h"
#include "docx/load.h"
#include "docx_fixture.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

using namespace command_testing;
namespace wire = qm::testing;
using docx::testing::memo_package;
using docx::testing::package_with;

std::string text_then_rename() {
  return wire::message_start_event() + wire::text_delta_event(0, "I'll rename ") +
         wire::text_delta_event(0, "the draft.") + wire::block_stop_event(0) +
         wire::tool_start_event(1, "call-1", "rename_file") +
         wire::tool_input_event(1, R"({"from":"draft.txt","to":)") +
         wire::tool_input_event(1, R"("final.txt","justification":"asked"})") +
         wire::block_stop_event(1) + wire::message_stop_event("tool_use") +
         wire::metadata_event(10, 4);
}

std::string text_reply(std::string_view text) {
  return wire::message_start_event() + wire::text_delta_event(0, text) + wire::block_stop_event(0) +
         wire::message_stop_event("end_turn") + wire::metadata_event(12, 2);
}

std::string tool_call(const std::string& id, const std::string& name, const Json& input) {
  return wire::message_start_event() + wire::tool_start_event(0, id, name) +
         wire::tool_input_event(0, input.dump()) + wire::block_stop_event(0) +
         wire::message_stop_event("tool_use") + wire::metadata_event(10, 4);
}

Json op(const char* kind, Json paragraph, Json quote, Json with, Json change, Json author) {
  return Json{{"op", kind},   {"paragraph", paragraph}, {"quote", quote},
              {"with", with}, {"change", change},       {"author", author}};
}

// The last approval card the log holds.
const core::events::ApprovalRequested* last_card(const std::vector<core::StoredEvent>& events) {
  const core::events::ApprovalRequested* card = nullptr;
  for (const auto& e : events)
    if (const auto* a = std::get_if<core::events::ApprovalRequested>(&e.event)) card = a;
  return card;
}

// The result the log holds for one call.
const core::events::ToolResult* result_of(const std::vector<core::StoredEvent>& events,
                                          const std::string& id) {
  for (const auto& e : events)
    if (const auto* r = std::get_if<core::events::ToolResult>(&e.event); r && r->id == id) return r;
  return nullptr;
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
    routed_state_.manage(Service::resources,
                         std::make_shared<Resources>(dir_ / "share" / "quenmoor"));
    routed_state_.manage(Service::accounts,
                         auth ? std::make_shared<Accounts>(auth) : std::make_shared<Accounts>());
    routed_state_.manage<TurnScheduler>(Service::scheduler, std::make_shared<NoScheduler>());
    auto d = std::make_unique<Dispatcher>(app_, routed_state_, runtime_);
    install_command_bodies(*d);
    return d;
  }
  Json turn(const std::optional<std::string>& session, const std::string& text) {
    Json args = {{"root", root_.string()},          {"projectId", project_.text()},
                 {"turnId", Uuid::random().text()}, {"text", text},
                 {"attachments", Json::array()},    {"onEvent", {{"__qmChannel", 7}}}};
    if (session) args["sessionId"] = *session;
    return args;
  }
  // chat_events from `from` as plain JSON, to compare with the stream.
  Json events_from(Dispatcher& d, const std::string& session, int64_t from) {
    Answer a = call(d, "chat_events",
                    {{"projectId", project_.text()}, {"sessionId", session}, {"from", from}});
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

  // Approves the edit_docx card with `choice` ticked, runs the turn on,
  // and gives the session's log.
  std::vector<core::StoredEvent> approve_edit(Dispatcher& d, const std::string& session,
                                              const Json& choice) {
    check({{"resolve_approval",
            {{"sessionId", session}, {"id", "call-edit"}, {"approved", true}, {"choice", choice}},
            "null"}});
    Answer next = call(d, "run_turn", turn(session, ""));
    EXPECT_TRUE(next.ok()) << next.json_text();
    return store().events_from(*Uuid::parse(session), 0).value();
  }
  // Files anywhere in the project's trash.
  size_t trashed_files() const {
    const fs::path trash = root_ / ".quenmoor" / "trash";
    if (!fs::exists(trash)) return 0;
    size_t n = 0;
    for (const auto& entry : fs::recursive_directory_iterator(trash)) n += entry.is_regular_file();
    return n;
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

  check({{"resolve_approval",
          {{"sessionId", session}, {"id", "call-1"}, {"approved", true}},
          "null"}});
  app_.page_channel->clear();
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

// A chat deleted while its reply streams keeps nothing: its turn is stopped
// before the chat goes, and no row of the chat is left behind.
TEST_F(TurnEndToEndTest, DeletingAChatWhileItsReplyStreamsLeavesNoRowOfIt) {
  wire::FakeRouter router;
  const std::string head = wire::message_start_event() + wire::text_delta_event(0, "Working ");
  auto reply = wire::ScriptedReply::event_stream(
      head + wire::text_delta_event(0, "on it.") + wire::block_stop_event(0) +
          wire::message_stop_event("end_turn") + wire::metadata_event(12, 2),
      "req-1");
  reply.pieces = {wire::Piece{head.size(), wire::Millis(60000)}};
  router.push(std::move(reply));
  auto d = routed(std::make_shared<FixedRouterAuth>(router.base_url(), "e2e-token"));
  const std::string session = Uuid::random().text();
  auto responder = std::make_shared<Collect>();
  auto answered = responder->promise.get_future();
  Json args = turn(session, "Start");
  const std::string turn_id = args["turnId"].get<std::string>();
  d->dispatch("run_turn", std::move(args), responder);
  // The reply's first piece is out and the rest waits far longer than a
  // deletion waits for a turn that goes on.
  ASSERT_TRUE(router.wait_for_requests(1));
  Answer deleted =
      call(*d, "delete_chat", {{"projectId", project_.text()}, {"sessionId", session}});
  EXPECT_TRUE(deleted.ok()) << deleted.json_text();
  EXPECT_FALSE(ActiveTurns::global().is_running(turn_id)) << "deleted before its turn ended";
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(stored_tags(session), std::vector<std::string>{});
  auto owner = store().session_project(*Uuid::parse(session));
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(owner->has_value());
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
    for (uint32_t i = 0; i < deltas; ++i)
      frames += wire::text_delta_event(0, "part " + std::to_string(i) + ". ");
    frames += wire::block_stop_event(0) + wire::message_stop_event("end_turn") +
              wire::metadata_event(12, 2);
    router.push(wire::ScriptedReply::event_stream(frames, "req-" + std::to_string(turn_index)));
    if (turn_index % kTurnsPerChat == 0) session.reset();
    app_.page_channel->clear();

    Answer answer =
        call(*d, "run_turn", turn(session, "Say something, " + std::to_string(turn_index)));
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

// A report with one plain paragraph, and Bo's insertion and Cy's deletion
// in the second.
std::string report_package() {
  return package_with(
      "<w:p><w:r><w:t>The quick brown fox.</w:t></w:r></w:p>"
      "<w:p><w:ins w:id=\"1\" w:author=\"Bo\" "
      "w:date=\"2024-01-01T00:00:00Z\"><w:r><w:t>added</w:t></w:r></w:ins>"
      "<w:del w:id=\"2\" w:author=\"Cy\"><w:r><w:delText> gone</w:delText></w:r></w:del></w:p>");
}

// A reply calling edit_docx on Report.docx.
std::string edit_report(const Json& ops, bool overwrite) {
  return tool_call("call-edit", "edit_docx",
                   {{"path", "Report.docx"},
                    {"operations", ops},
                    {"overwrite", overwrite},
                    {"justification", "tidy"}});
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(TurnEndToEndTest, AWordDocumentReadThenEditedWithOneChangeUnticked) {
  // The Memo: Bo's insertion "added" (c1) and Cy's deletion " gone" (c2),
  // then a picture.
  const std::string bytes = memo_package();
  std::ofstream(root_ / "Report.docx", std::ios::binary) << bytes;
  ASSERT_TRUE(store().kv_set("settings.docx_author", "  Ann Lee ").ok());
  const Json ops = Json::array({op("accept", nullptr, nullptr, nullptr, "c1", nullptr),
                                op("reject", nullptr, nullptr, nullptr, nullptr, "Cy")});
  wire::FakeRouter router;
  router.push(wire::ScriptedReply::event_stream(
      tool_call("call-read", "read_docx", {{"path", "Report.docx"}, {"offset", nullptr}}), "r1"));
  router.push(wire::ScriptedReply::event_stream(edit_report(ops, false), "r2"));
  router.push(wire::ScriptedReply::event_stream(text_reply("Saved a review copy."), "r3"));
  auto d = routed(std::make_shared<FixedRouterAuth>(router.base_url(), "t"));

  Answer first = call(*d, "run_turn", turn(std::nullopt, "Tidy the report"));
  ASSERT_TRUE(first.ok()) << first.json_text();
  const std::string session = first.value["session_id"].get<std::string>();
  auto events = store().events_from(*Uuid::parse(session), 0).value();
  const auto* read = result_of(events, "call-read");
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->ok) << read->content.dump();
  const std::string text = read->content.at("text").get<std::string>();
  EXPECT_NE(text.find("change c1: inserted by Bo on no date: added"), std::string::npos) << text;
  EXPECT_NE(text.find("change c2: deleted by Cy on no date:  gone"), std::string::npos) << text;
  ASSERT_EQ(read->provenance.size(), 1u);
  EXPECT_EQ(read->provenance[0].sha256, tools::sha256_hex(bytes));
  const core::events::ApprovalRequested* card = last_card(events);
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(card->resolved);
  EXPECT_EQ(card->resolved->at("author"), "Ann Lee");
  EXPECT_EQ(card->resolved->at("target"), "Report (Quenmoor review).docx");
  EXPECT_EQ(card->resolved->at("operations"), ops);
  EXPECT_EQ(card->resolved->at("previews").size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "Report (Quenmoor review).docx"));

  events = approve_edit(*d, session, Json::array({1}));
  const auto* edit = result_of(events, "call-edit");
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(edit->ok) << edit->content.dump();
  EXPECT_EQ(edit->content.at("path"), "Report (Quenmoor review).docx");
  EXPECT_EQ(edit->content.at("author"), "Ann Lee");
  EXPECT_EQ(edit->content.at("changes_decided"), Json::array({"c2"}));
  EXPECT_EQ(edit->content.at("unticked"),
            "The user unticked 1 of the 2 proposed changes on the card; they were not made.");
  EXPECT_TRUE(fs::exists(root_ / "Report (Quenmoor review).docx"));
  EXPECT_EQ(file_bytes(root_ / "Report.docx"), bytes);
  EXPECT_EQ(router.request_count(), 3u);
}

TEST_F(TurnEndToEndTest, AWordDocumentOverwrittenKeepsThePreviousVersionInTheProjectTrash) {
  const std::string bytes = report_package();
  std::ofstream(root_ / "Report.docx", std::ios::binary) << bytes;
  ASSERT_TRUE(store().kv_set("settings.docx_author", "  Ann Lee ").ok());
  const Json ops = Json::array({op("replace", "p1", "quick brown", "slow red", nullptr, nullptr),
                                op("accept", nullptr, nullptr, nullptr, "all", nullptr)});
  wire::FakeRouter router;
  router.push(wire::ScriptedReply::event_stream(edit_report(ops, true), "r1"));
  router.push(wire::ScriptedReply::event_stream(text_reply("Replaced the report."), "r2"));
  auto d = routed(std::make_shared<FixedRouterAuth>(router.base_url(), "t"));

  Answer first = call(*d, "run_turn", turn(std::nullopt, "Tidy the report in place"));
  ASSERT_TRUE(first.ok()) << first.json_text();
  const std::string session = first.value["session_id"].get<std::string>();
  auto events = store().events_from(*Uuid::parse(session), 0).value();
  const core::events::ApprovalRequested* card = last_card(events);
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(card->resolved);
  EXPECT_EQ(card->resolved->at("target"), "Report.docx");
  EXPECT_EQ(card->resolved->at("overwrite"), true);
  // Nothing is replaced or trashed before the approval.
  EXPECT_EQ(file_bytes(root_ / "Report.docx"), bytes);
  EXPECT_EQ(trashed_files(), 0u);

  events = approve_edit(*d, session, {0, 1});
  const auto* edit = result_of(events, "call-edit");
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(edit->ok) << edit->content.dump();
  EXPECT_EQ(edit->content.at("path"), "Report.docx");
  EXPECT_EQ(edit->content.at("saved_as"), "the original, replaced");
  EXPECT_EQ(edit->content.at("changes_decided"), Json::array({"c1", "c2"}));
  EXPECT_FALSE(edit->content.contains("unticked"));
  ASSERT_TRUE(edit->content.contains("previous_version")) << edit->content.dump();
  const std::string previous = edit->content.at("previous_version");
  EXPECT_EQ(previous.rfind(".quenmoor/trash/", 0), 0u) << previous;
  EXPECT_EQ(file_bytes(root_ / previous), bytes);
  EXPECT_EQ(trashed_files(), 1u);
  // The document in its place is the edited one, and the only new file.
  const std::string replaced = file_bytes(root_ / "Report.docx");
  ASSERT_EQ(edit->provenance.size(), 1u);
  EXPECT_EQ(edit->provenance[0].sha256, tools::sha256_hex(replaced));
  auto loaded = docx::load_document(replaced);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->document.paragraphs[0].text, "The slow red fox.");
  EXPECT_EQ(loaded->document.paragraphs[1].text, "added");
  EXPECT_FALSE(fs::exists(root_ / "Report (Quenmoor review).docx"));
  EXPECT_EQ(router.request_count(), 2u);
}

}  // namespace
}  // namespace qm::desktop
