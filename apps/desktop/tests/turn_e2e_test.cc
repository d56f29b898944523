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
#include "core/digests.h"
#include "desktop/previews/layout_check.h"
#include "desktop/turns/turn_setup.h"
#include "docx/load.h"
#include "docx_fixture.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "measuring_host_fixture.h"
#include "tools/dashboard/state.h"
#include "tools/tool_frame.h"

namespace qm::desktop {
namespace {

using namespace command_testing;
namespace wire = qm::testing;
using docx::testing::memo_package;
using docx::testing::package_with;

// Plays whole chat turns: a test queues scripted model replies on a loopback router, sends
// run_turn through a real dispatcher, then compares the answer, the records on the page's channel,
// the stored log and the project folder. After a tool has run, the turn asks the router again, so
// it needs another queued reply. A call held for approval ends the turn instead; resolve_approval
// records the decision, and a run_turn with empty text then carries the call out. The dashboard
// tests add a host that answers layout checks to the same setup.
std::string text_then_rename() {
  // Text is block 0 and the call is block 1. The call's input is cut after "to":, so neither piece
  // is valid JSON alone and the client has to join them before parsing.
  return wire::message_start_event() + wire::text_delta_event(0, "I'll rename ") +
         wire::text_delta_event(0, "the draft.") + wire::block_stop_event(0) +
         wire::tool_start_event(1, "call-1", "rename_file") +
         wire::tool_input_event(1, R"({"from":"draft.txt","to":)") +
         wire::tool_input_event(1, R"("final.txt","justification":"asked"})") +
         wire::block_stop_event(1) + wire::message_stop_event("tool_use") +
         wire::metadata_event(10, 4);
}

// The end_turn stop reason asks for no tool, so a turn that gets this reply is complete.
std::string text_reply(std::string_view text) {
  return wire::message_start_event() + wire::text_delta_event(0, text) + wire::block_stop_event(0) +
         wire::message_stop_event("end_turn") + wire::metadata_event(12, 2);
}

// Here the call is block 0 and its whole input travels in one piece; the tool_use stop reason is
// what leaves the turn waiting for a result.
std::string tool_call(const std::string& id, const std::string& name, const Json& input) {
  return wire::message_start_event() + wire::tool_start_event(0, id, name) +
         wire::tool_input_event(0, input.dump()) + wire::block_stop_event(0) +
         wire::message_stop_event("tool_use") + wire::metadata_event(10, 4);
}

// All six keys are present in each operation, with null for those that don't apply. The approval
// card is later compared with these same objects, so a dropped null would show up as a difference.
Json op(const char* kind, Json paragraph, Json quote, Json with, Json change, Json author) {
  return Json{{"op", kind},   {"paragraph", paragraph}, {"quote", quote},
              {"with", with}, {"change", change},       {"author", author}};
}

// The last approval card the log holds.
const core::events::ApprovalRequested* last_card(const std::vector<core::StoredEvent>& events) {
  // Scans to the end and keeps the latest match, or null when there is none. The pointer leads
  // into the caller's vector, so it is valid just as long as that vector is neither changed nor
  // replaced.
  const core::events::ApprovalRequested* card = nullptr;
  for (const auto& e : events)
    if (const auto* a = core::event_if<core::events::ApprovalRequested>(e.event)) card = a;
  return card;
}

// The result the log holds for one call.
const core::events::ToolResult* result_of(const std::vector<core::StoredEvent>& events,
                                          const std::string& id) {
  // A call still held for approval has no result yet, so null is a meaningful answer here. As with
  // last_card, the pointer leads into the caller's vector.
  for (const auto& e : events)
    if (const auto* r = std::get_if<core::events::ToolResult>(&e.event); r && r->id == id) return r;
  return nullptr;
}

class TurnEndToEndTest : public CommandsTest {
 protected:
  void SetUp() override {
    // The base setup has to run first, since dir_ and make_project depend on it.
    CommandsTest::SetUp();
    root_ = dir_ / "home" / "Quenmoor" / "Plans";
    project_ = make_project(root_);
    std::ofstream(root_ / "draft.txt") << "draft";
  }
  // A dispatcher whose accounts reach `auth`'s router (none: accounts off).
  std::unique_ptr<Dispatcher> routed(std::shared_ptr<router::RouterAuth> auth) {
    // The dispatcher shares the fixture's cell_, so what a turn writes can be read back through
    // store(). The services go into one state object that belongs to the fixture, which is why a
    // test calls this once.
    routed_state_.manage(Service::store, cell_);
    routed_state_.manage(Service::resources,
                         std::make_shared<Resources>(dir_ / "share" / "quenmoor"));
    routed_state_.manage(Service::accounts,
                         auth ? std::make_shared<Accounts>(auth) : std::make_shared<Accounts>());
    // The template argument registers the object under the TurnScheduler type; left to deduction
    // it would be registered as a NoScheduler.
    routed_state_.manage<TurnScheduler>(Service::scheduler, std::make_shared<NoScheduler>());
    auto d = std::make_unique<Dispatcher>(app_, routed_state_, runtime_);
    install_command_bodies(*d);
    return d;
  }
  // Without a session the turn starts a new chat. With a session and empty text it carries on
  // after an approval. Each call makes a new turn id.
  Json turn(const std::optional<std::string>& session, const std::string& text) {
    Json args = {{"root", root_.string()},          {"projectId", project_.text()},
                 {"turnId", Uuid::random().text()}, {"text", text},
                 {"attachments", Json::array()},    {"onEvent", {{"__qmChannel", 7}}}};
    if (session) args["sessionId"] = *session;
    return args;
  }
  // chat_events from `from` as plain JSON, to compare with the stream.
  Json events_from(Dispatcher& d, const std::string& session, int64_t from) {
    // The range has no upper end, so a caller that wants a single turn has to cut the records at
    // last_seq itself.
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
    // The choice lists the positions of the ticked operations, counted from 0. Resolving answers
    // null and saves nothing to the document; the edit runs in the run_turn that follows. The
    // returned log is a new vector, so pointers into an earlier one don't refer to it.
    check({{"resolve_approval",
            {{"sessionId", session}, {"id", "call-edit"}, {"approved", true}, {"choice", choice}},
            "null"}});
    Answer next = call(d, "run_turn", turn(session, ""));
    EXPECT_TRUE(next.ok()) << next.json_text();
    return store().events_from(*Uuid::parse(session), 0).value();
  }
  // Files anywhere in the project's trash.
  size_t trashed_files() const {
    // The folder need not exist before something is trashed, and iterating over a missing one
    // would throw.
    const fs::path trash = root_ / ".quenmoor" / "trash";
    if (!fs::exists(trash)) return 0;
    size_t n = 0;
    // Folders add 0 and regular files add 1, so the layout inside the trash doesn't matter.
    for (const auto& entry : fs::recursive_directory_iterator(trash)) n += entry.is_regular_file();
    return n;
  }

  fs::path root_;
  Uuid project_;
  ManagedState routed_state_;
};

TEST_F(TurnEndToEndTest, ARenameHeldForApprovalRunsOnTheContinuation) {
  wire::FakeRouter router;
  // Replies are used in the order they are pushed: the first turn takes the tool call, the
  // continuation takes the closing text.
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
  // A turn that stops to wait for approval is still ended in the log, so the card is not its last
  // record.
  EXPECT_EQ(tags.back(), "turn_ended");
  // Nothing has been added to the chat since this turn, so the open-ended read from first_seq
  // gives exactly its records.
  EXPECT_EQ(Json(streamed), events_from(*d, session, first.value["first_seq"].get<int64_t>()));
  EXPECT_EQ(streamed.back()["seq"], first.value["last_seq"]);
  // One request shows that the turn stopped at the held call and did not go back to the model
  // without a result.
  ASSERT_EQ(router.request_count(), 1u);
  // Kept in a local because header() returns a pointer that is read on the lines below.
  const auto requests = router.requests();
  const auto* auth = requests[0].header("x-quenmoor-authorization");
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(*auth, "Bearer e2e-token");

  check({{"resolve_approval",
          {{"sessionId", session}, {"id", "call-1"}, {"approved", true}},
          "null"}});
  // Cleared so that what is taken after the second turn holds that turn's records alone.
  app_.page_channel->clear();
  Answer second = call(*d, "run_turn", turn(session, ""));
  ASSERT_TRUE(second.ok()) << second.json_text();
  EXPECT_EQ(second.value["session_id"], session);
  EXPECT_FALSE(fs::exists(root_ / "draft.txt"));
  EXPECT_TRUE(fs::exists(root_ / "final.txt"));
  // The held call came from the log, not from a new model reply, so the continuation adds a single
  // request: the one that carries the rename's result.
  EXPECT_EQ(router.request_count(), 2u);
  auto continued = app_.page_channel->taken();
  EXPECT_EQ(Json(continued), events_from(*d, session, second.value["first_seq"].get<int64_t>()));
  tags = stored_tags(session);
  // The continuation was sent with empty text and must not leave a second user message behind.
  EXPECT_EQ(std::count(tags.begin(), tags.end(), "user_message"), 1);
  EXPECT_NE(std::find(tags.begin(), tags.end(), "execution_started"), tags.end());

  // The whole chat read fresh: the reply's text joined, ending complete.
  Answer whole = call(*d, "chat_events", {{"projectId", project_.text()}, {"sessionId", session}});
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value.back()["event"]["type"], "turn_ended");
  EXPECT_EQ(whole.value.back()["event"]["reason"], "complete");
  // The word stands in the model's closing reply and not in what the user typed, so a hit shows
  // that reply text is searchable.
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
  // The stream is cut right after head and then waits 60 seconds. That is longer than the 20 and
  // 10 second limits below, so the test can't pass by the reply simply finishing.
  reply.pieces = {wire::Piece{head.size(), wire::Millis(60000)}};
  router.push(std::move(reply));
  auto d = routed(std::make_shared<FixedRouterAuth>(router.base_url(), "e2e-token"));
  // The test picks the session id itself, because the answer that would tell it arrives when the
  // turn is over and the deletion has to come earlier.
  const std::string session = Uuid::random().text();
  auto responder = std::make_shared<Collect>();
  auto answered = responder->promise.get_future();
  Json args = turn(session, "Start");
  // Read before args is moved into the dispatch.
  const std::string turn_id = args["turnId"].get<std::string>();
  // Sent through dispatch with a collecting responder, so the test can go on and delete the chat
  // while this turn is still running.
  d->dispatch("run_turn", std::move(args), responder);
  // The reply's first piece is out and the rest waits far longer than a
  // deletion waits for a turn that goes on.
  ASSERT_TRUE(router.wait_for_requests(1));
  Answer deleted =
      call(*d, "delete_chat", {{"projectId", project_.text()}, {"sessionId", session}});
  EXPECT_TRUE(deleted.ok()) << deleted.json_text();
  EXPECT_FALSE(ActiveTurns::global().is_running(turn_id)) << "deleted before its turn ended";
  // A stopped turn still has to answer its caller, or the page would wait for it without end.
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Waits for background work to finish before the store is read, so a late write by the stopped
  // turn would be seen by the checks below.
  ASSERT_TRUE(runtime_.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(stored_tags(session), std::vector<std::string>{});
  // An empty event list alone could hide a leftover chat, so the link from session to project is
  // checked too.
  auto owner = store().session_project(*Uuid::parse(session));
  ASSERT_TRUE(owner.ok());
  EXPECT_FALSE(owner->has_value());
}

TEST_F(TurnEndToEndTest, WithoutRouterAccessTheChatEndsWithTheAccountsOffError) {
  auto d = routed(nullptr);
  Answer a = call(*d, "run_turn", turn(std::nullopt, "hello"));
  // The command itself succeeds. The missing access is reported inside the chat, as an error event
  // followed by the end of the turn.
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
  // Starts at 0, so the first record drawn needs a seq of at least 1.
  int64_t highest = 0;
  std::vector<Json> drawn;
  void accept(const Json& record) {
    const int64_t seq = record["seq"].get<int64_t>();
    // After 5 has been drawn, a second 5 and a late 4 are dropped. A jump from 3 to 6 would also
    // shut out 4 and 5 for good, so records must be offered without gaps.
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
  // 20 turns with 10 deliveries each give the 200 seeds, and 5 turns to a chat make 4 chats. From
  // the second turn of a chat on, first_seq lies well past the start, which puts the lower bound
  // of the catch-up to the test.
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
    // Gives 1 to 4 text pieces, so turns differ in how many records they may carry. The generator
    // is seeded with the turn's number and repeats on each run.
    const uint32_t deltas = 1 + turn_rng() % 4;
    for (uint32_t i = 0; i < deltas; ++i)
      frames += wire::text_delta_event(0, "part " + std::to_string(i) + ". ");
    frames += wire::block_stop_event(0) + wire::message_stop_event("end_turn") +
              wire::metadata_event(12, 2);
    router.push(wire::ScriptedReply::event_stream(frames, "req-" + std::to_string(turn_index)));
    // Turns 0, 5, 10 and 15 start a new chat; the others go on in the current one.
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
    // The turn's own records as the store has them, first_seq to last_seq. This is the reference
    // each delivery is compared with.
    for (const auto& record : events_from(*d, *session, first))
      if (record["seq"].get<int64_t>() <= last) fresh.push_back(record);
    ASSERT_EQ(Json(sent), Json(fresh)) << "the channel carried exactly the turn's records";

    for (uint32_t k = 0; k < kDeliveriesPerTurn; ++k) {
      // Each pair has its own seed from 0 to 199: turn 3 with k = 4 gives 34. The trace prints it,
      // so one failing delivery can be replayed.
      const uint32_t seed = turn_index * kDeliveriesPerTurn + k;
      SCOPED_TRACE("seed " + std::to_string(seed));
      std::mt19937 rng(seed);
      // Takes the remainder directly because the standard fixes the output of mt19937 but not that
      // of its distributions, so the seeds pick the same cases with each library.
      auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
      // What reaches the page, in the channel's order.
      const size_t kept = pick(3) == 0 ? pick(sent.size() + 1) : sent.size();
      // About one delivery in three draws a length, and that draw can also be the full one, so
      // this counts the runs that really lost their tail.
      cut_runs += kept < sent.size();
      std::vector<Json> delivered;
      for (size_t i = 0; i < kept; ++i) {
        delivered.push_back(sent[i]);
        // One record in four arrives twice in a row. Losses are taken from the end alone, so what
        // is delivered has repeats but no holes.
        if (pick(4) == 0) delivered.push_back(sent[i]), ++repeated;
      }
      // The two cuts split the delivery in three: before the answer, while the catch-up is
      // fetched, and after it. With 8 records and cuts at 3 and 5, these are records 0 to 2, 3 to
      // 4 and 5 to 7.
      const size_t before = pick(delivered.size() + 1);
      const size_t during = before + pick(delivered.size() - before + 1);
      late_runs += before < delivered.size();

      PageConsumer page;
      for (size_t i = 0; i < before; ++i) page.accept(delivered[i]);
      if (page.highest < last) {
        // The maximum matters when nothing has been drawn: with first_seq 12 it gives 12, where
        // highest + 1 alone would fetch from 1 and draw earlier turns. Once 14 has been drawn it
        // gives 15.
        const Json fetched = events_from(*d, *session, std::max(page.highest + 1, first));
        // These arrive after the fetch was made but are drawn before its records. They continue
        // where the page stood, so the fetched copies of them are dropped as repeats and the rest
        // follows in order.
        for (size_t i = before; i < during; ++i) page.accept(delivered[i]);
        for (const auto& record : fetched)
          if (record["seq"].get<int64_t>() <= last) page.accept(record);
      } else {
        for (size_t i = before; i < during; ++i) page.accept(delivered[i]);
      }
      // By now the page has drawn up to last_seq, so each of these must be dropped.
      for (size_t i = during; i < delivered.size(); ++i) page.accept(delivered[i]);
      ASSERT_EQ(Json(page.drawn), Json(fresh));
    }
  }
  // The seeds cover each kind of loss.
  EXPECT_GT(cut_runs, 20u);
  // These floors keep the test from passing on deliveries that happened to lose, delay or repeat
  // next to nothing.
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
  // The id call-edit is the one approve_edit resolves and the tests look up, so it has to stay the
  // same in all three places.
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
  // The stream is a temporary that closes at the end of the statement, so the whole file is on
  // disk before the turn reads it.
  std::ofstream(root_ / "Report.docx", std::ios::binary) << bytes;
  // The spaces around the name are there on purpose: the card and the result must both show it
  // trimmed.
  ASSERT_TRUE(store().kv_set("settings.docx_author", "  Ann Lee ").ok());
  // The first operation picks its change by id, the second by author. The second has to be
  // resolved to c2, the one change by that author, before the result can list it.
  const Json ops = Json::array({op("accept", nullptr, nullptr, nullptr, "c1", nullptr),
                                op("reject", nullptr, nullptr, nullptr, nullptr, "Cy")});
  wire::FakeRouter router;
  // The first turn uses two replies, the read and then the edit that is held. The third waits for
  // the continuation, which makes the 3 requests counted at the end.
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
  // The hash is that of the file's own bytes, which ties the text the model read to this exact
  // version.
  EXPECT_EQ(read->provenance[0].sha256, tools::sha256_hex(bytes));
  const core::events::ApprovalRequested* card = last_card(events);
  ASSERT_NE(card, nullptr);
  ASSERT_TRUE(card->resolved);
  EXPECT_EQ(card->resolved->at("author"), "Ann Lee");
  EXPECT_EQ(card->resolved->at("target"), "Report (Quenmoor review).docx");
  EXPECT_EQ(card->resolved->at("operations"), ops);
  EXPECT_EQ(card->resolved->at("previews").size(), 2u);
  EXPECT_FALSE(fs::exists(root_ / "Report (Quenmoor review).docx"));

  // The choice [1] keeps the second operation and unticks the first, so c2 is decided and c1 is
  // left open. Assigning to events replaces the vector that read and card point into; neither may
  // be used from here on.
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
  // Saving as a copy must leave the original the same byte for byte.
  EXPECT_EQ(file_bytes(root_ / "Report.docx"), bytes);
  EXPECT_EQ(router.request_count(), 3u);
}

TEST_F(TurnEndToEndTest, AWordDocumentOverwrittenKeepsThePreviousVersionInTheProjectTrash) {
  const std::string bytes = report_package();
  std::ofstream(root_ / "Report.docx", std::ios::binary) << bytes;
  ASSERT_TRUE(store().kv_set("settings.docx_author", "  Ann Lee ").ok());
  // The replacement touches the plain first paragraph, and "all" accepts both tracked changes in
  // the second, so the two operations don't overlap.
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

  // Two numbers in braces become the JSON array [0, 1], so both operations stay ticked.
  events = approve_edit(*d, session, {0, 1});
  const auto* edit = result_of(events, "call-edit");
  ASSERT_NE(edit, nullptr);
  ASSERT_TRUE(edit->ok) << edit->content.dump();
  EXPECT_EQ(edit->content.at("path"), "Report.docx");
  EXPECT_EQ(edit->content.at("saved_as"), "the original, replaced");
  EXPECT_EQ(edit->content.at("changes_decided"), Json::array({"c1", "c2"}));
  // The note on unticked changes is left out altogether when there are none, not sent empty.
  EXPECT_FALSE(edit->content.contains("unticked"));
  ASSERT_TRUE(edit->content.contains("previous_version")) << edit->content.dump();
  const std::string previous = edit->content.at("previous_version");
  // rfind with position 0 tests for a prefix. The path is relative to the project, which is why it
  // is joined to root_ before reading.
  EXPECT_EQ(previous.rfind(".quenmoor/trash/", 0), 0u) << previous;
  EXPECT_EQ(file_bytes(root_ / previous), bytes);
  EXPECT_EQ(trashed_files(), 1u);
  // The document in its place is the edited one, and the only new file.
  const std::string replaced = file_bytes(root_ / "Report.docx");
  // The hash belongs to the document now in place, not to the version that went to the trash.
  ASSERT_EQ(edit->provenance.size(), 1u);
  EXPECT_EQ(edit->provenance[0].sha256, tools::sha256_hex(replaced));
  auto loaded = docx::load_document(replaced);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->document.paragraphs[0].text, "The slow red fox.");
  // Accepting the insertion keeps "added" and accepting the deletion removes " gone", so one word
  // is left.
  EXPECT_EQ(loaded->document.paragraphs[1].text, "added");
  EXPECT_FALSE(fs::exists(root_ / "Report (Quenmoor review).docx"));
  EXPECT_EQ(router.request_count(), 2u);
}

// The dashboard tools in real turns, measured by a host that answers each
// check at once with what the case says.
class DashboardTools : public TurnEndToEndTest {
 protected:
  void SetUp() override {
    TurnEndToEndTest::SetUp();
    // The check is finished from within its own start, so a turn doesn't have to wait for a real
    // view. widths_ is read at that moment through this, so a test can change the answer after the
    // setup.
    host_->on_start = [this](const MeasuringHost::Request& r) {
      EXPECT_TRUE(dashboards_->finish_layout_check(r.id, widths_).ok());
    };
    dashboards_->set_layout_checks(
        std::make_shared<LayoutChecks>(*dashboards_, host_, steady_check_clock()));
    // Three widths with no findings, which counts as a passing layout until a test adds one.
    widths_ = {{375, 812, {}, {}, std::nullopt},
               {768, 1024, {}, {}, std::nullopt},
               {1280, 800, {}, {}, std::nullopt}};
  }
  // One dispatcher over one router for the whole case: the accounts are
  // registered once.
  Dispatcher& dispatcher() {
    // Built on first use and kept for the rest of the case, since a second routed() call would
    // register the services again. The dashboards are registered before the dispatcher is made.
    if (!dispatcher_of_case_) {
      routed_state_.manage(Service::dashboards, dashboards_);
      dispatcher_of_case_ =
          routed(std::make_shared<FixedRouterAuth>(router_.base_url(), "e2e-token"));
    }
    return *dispatcher_of_case_;
  }
  Json create(Json extra = Json::object()) {
    Json args = {
        {"name", "sales"},
        {"template",
         "<!doctype html><html><head><title>Sales</title></head><body><p>Sales</p>"
         "<script type=\"application/json\" data-quenmoor-data></script></body></html>"},
        {"schema",
         R"({"type": "object", "properties": {"total": {"type": "number", "description": "d"}}})"},
        {"data", R"({"total": 3})"},
        {"recipe", nullptr},
        {"transform", nullptr},
        {"refresh_instructions", nullptr},
        {"replace", false}};
    // A key in extra replaces the default of the same name, so a test states just what differs
    // from a valid call.
    for (auto it = extra.begin(); it != extra.end(); ++it) args[it.key()] = *it;
    return args;
  }
  // One turn whose model calls `tool` and then closes; the call's result.
  core::events::ToolResult run_call(const std::string& tool, const Json& args,
                                    std::string* session_out = nullptr) {
    // The router keeps its requests for the whole case, so the count before the turn is the index
    // of the turn's first request. A second run_call after one of two requests finds its own at
    // index 2.
    const size_t asked = router_.request_count();
    router_.push(wire::ScriptedReply::event_stream(tool_call("call-dash", tool, args), "req-1"));
    router_.push(wire::ScriptedReply::event_stream(text_reply("Done."), "req-2"));
    Answer a = call(dispatcher(), "run_turn", turn(std::nullopt, "Build the sales dashboard"));
    EXPECT_TRUE(a.ok()) << a.json_text();
    if (!a.ok()) return {};
    const std::string session = a.value["session_id"].get<std::string>();
    if (session_out) *session_out = session;
    const auto requests = router_.requests();
    last_request_ = requests.size() > asked ? requests[asked].body : "";
    const auto events = store().events_from(*Uuid::parse(session), 0).value();
    const auto* result = result_of(events, "call-dash");
    if (result == nullptr) {
      // With no result to show, the turn's own error events are reported, so the test output says
      // why the call didn't run.
      for (const auto& e : events)
        if (const auto* err = std::get_if<core::events::Error>(&e.event)) {
          ADD_FAILURE() << err->message;
        }
    }
    EXPECT_NE(result, nullptr) << Json(stored_tags(session)).dump();
    return result ? *result : core::events::ToolResult{};
  }
  tools::dashboard::DashboardState record() {
    // The loaded value is used unchecked, so call this after a create or a save has stored the
    // record.
    return *tools::dashboard::load_dashboard_state(store(), project_, "sales");
  }
  std::string joined_page() {
    // Gives the page with its data joined in, as the preview shows it. That is the text whose hash
    // the layout record holds.
    auto loaded = load_dashboard_preview(store(), root_.string(), "dashboards/sales/data.json");
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded.ok() ? loaded->page : "";
  }

  wire::FakeRouter router_;
  std::unique_ptr<Dispatcher> dispatcher_of_case_;
  std::shared_ptr<Dashboards> dashboards_ = std::make_shared<Dashboards>();
  std::shared_ptr<measuring_testing::RecordedHost> host_ =
      std::make_shared<measuring_testing::RecordedHost>();
  std::vector<tools::WidthReport> widths_;
  std::string last_request_;
};

TEST_F(DashboardTools, ACreatedDashboardIsMeasuredAndItsRecordKeptForThatPage) {
  const auto result =
      run_call("create_dashboard", create({{"recipe", R"([{"file": "draft.txt"}])"},
                                           {"transform", "print(1)"},
                                           {"refresh_instructions", "Count the drafts."}}));
  ASSERT_TRUE(result.ok) << result.content.dump();
  // Both tools are offered, side by side.
  const size_t made = last_request_.find("\"create_dashboard\"");
  // The second search starts from where the first name was found, so the order of the two tools in
  // the request is checked as well.
  ASSERT_NE(made, std::string::npos);
  EXPECT_NE(last_request_.find("\"update_dashboard_data\"", made), std::string::npos);
  // The recipe's trial really runs; this test's share folder has no sandbox,
  // so the trial fails and the dashboard is an agent dashboard.
  const auto& refresh = result.content["refresh"];
  EXPECT_EQ(refresh["mode"], "agent");
  EXPECT_EQ(refresh["recipe_passed"], false);
  EXPECT_EQ(refresh["recipe_error"].get<std::string>().rfind("transform.py failed: ", 0), 0u)
      << refresh.dump();
  EXPECT_EQ(refresh["message"].get<std::string>().rfind(
                "The recipe didn't produce the data: transform.py failed: ", 0),
            0u)
      << refresh.dump();
  EXPECT_EQ(result.content["layout"]["checked"], true);
  EXPECT_EQ(result.content["layout"]["publishable"], true);
  // One create starts one check, not one for each of the three widths.
  ASSERT_EQ(host_->started_now().size(), 1u);
  const auto state = record();
  ASSERT_TRUE(state.check.has_value());
  // The record is tied to a page by its hash, so it can't be mistaken for a check of the page with
  // other data.
  EXPECT_EQ(state.check->sha256, core::sha256_hex(joined_page()));
  EXPECT_TRUE(state.check->passed);
  ASSERT_TRUE(state.refresh.has_value());
  EXPECT_EQ(state.refresh->recipe_error, refresh["recipe_error"].get<std::string>());
  // Nothing of the check is left served.
  EXPECT_EQ(dashboards_->live_pages(), 0u);

  // New data: measured again, the record now for the new page, the
  // refresh setup kept.
  const auto updated =
      run_call("update_dashboard_data", {{"name", "sales"}, {"data", R"({"total": 4})"}});
  ASSERT_TRUE(updated.ok) << updated.content.dump();
  EXPECT_EQ(updated.content["layout"]["checked"], true);
  EXPECT_EQ(host_->started_now().size(), 2u);
  const auto after = record();
  EXPECT_EQ(after.check->sha256, core::sha256_hex(joined_page()));
  // The data is part of the page, so a total of 4 in place of 3 must give another hash and a new
  // record.
  EXPECT_NE(after.check->sha256, state.check->sha256);
  EXPECT_EQ(after.refresh, state.refresh);
}

TEST_F(DashboardTools, AFailingLayoutAndACheckThatCantRunAreWordedAndRefusalsWriteNothing) {
  // One blocking finding at the first width, 375, is enough to make the whole layout
  // unpublishable. The tool call still succeeds, because the files were written.
  widths_[0].blocking.push_back({"div.wide", "is 500 px wide"});
  const auto failing = run_call("create_dashboard", create());
  ASSERT_TRUE(failing.ok) << failing.content.dump();
  EXPECT_EQ(failing.content["layout"]["publishable"], false);
  EXPECT_EQ(
      failing.content["layout"]["blocking"],
      (Json::array({{{"detail", "is 500 px wide"}, {"selector", "div.wide"}, {"width", 375}}})));
  EXPECT_EQ(failing.content["refresh"],
            (Json{{"message",
                   "This dashboard has no recipe or refresh_instructions, so it can't refresh on a "
                   "schedule."},
                  {"mode", "none"}}));
  EXPECT_FALSE(record().check->passed);

  // The host refuses: the data is saved, the check worded as not run, the
  // stored record left as it was.
  host_->refusal = "the check's view could not be made";
  // A check that can't start must not fail the call: the data is new, and the layout is reported
  // as unchecked, which is a different answer from one that failed.
  const auto unchecked =
      run_call("update_dashboard_data", {{"name", "sales"}, {"data", R"({"total": 9})"}});
  ASSERT_TRUE(unchecked.ok) << unchecked.content.dump();
  EXPECT_EQ(
      unchecked.content["layout"],
      (Json{{"checked", false},
            {"publishable", false},
            {"message",
             "The layout check couldn't run (the check's view could not be made). The "
             "dashboard works in the app, but its layout is unchecked until the check passes; "
             "it runs again when the dashboard is previewed or its data is updated."}}));
  EXPECT_FALSE(record().check->passed);

  // Refusals of the checks write nothing.
  const auto refused = run_call("create_dashboard", create({{"name", "Sales!"}}));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(fs::exists(root_ / "dashboards" / "Sales!"));
  const auto mismatch =
      run_call("update_dashboard_data", {{"name", "sales"}, {"data", R"({"total": "x"})"}});
  EXPECT_FALSE(mismatch.ok);
  // The text in total breaks the schema's number type, so the file must still hold the 9 of the
  // last accepted update.
  EXPECT_NE(file_bytes(root_ / "dashboards" / "sales" / "data.json").find("9"), std::string::npos);
  // The dashboard exists and replace is false, so the call is refused outright and doesn't ask for
  // approval.
  const auto existing = run_call("create_dashboard", create());
  EXPECT_FALSE(existing.ok) << existing.content.dump();
}

TEST_F(DashboardTools, ARecordFailureAfterTheFilesNamesThemInTheToolResult) {
  // A stored record so close to the store's limit that the save time still
  // fits and the refresh setup does not.
  tools::dashboard::DashboardState crowded;
  crowded.check =
      tools::LayoutCheckRecord{"abc", true, "t", {{375, 812, {}, {{"p", ""}}, std::nullopt}}};
  // Measured while the warning's detail is empty, so the filler can be worked out exactly; each x
  // adds one byte to the JSON.
  const size_t base = tools::dashboard::dashboard_state_json(crowded).size();
  // The filler leaves 56 bytes below the limit: 16 for the data_as_of key with its punctuation and
  // 40 for the time itself. The 200 characters of refresh instructions in the call below can't fit
  // in that.
  crowded.check->widths[0].warnings[0].detail = std::string(
      tools::dashboard::kStateMaxBytes - base - std::string(",\"data_as_of\":\"\"").size() - 40,
      'x');
  ASSERT_TRUE(tools::dashboard::save_dashboard_state(store(), project_, "sales", crowded).ok());

  const auto failed =
      run_call("create_dashboard", create({{"refresh_instructions", std::string(200, 'i')}}));
  ASSERT_FALSE(failed.ok) << failed.content.dump();
  // The files are written before the record and are not taken back, so the error has to list them
  // in the order they were made.
  EXPECT_EQ(failed.content["error"],
            "the dashboard's record is over 1 MB, so it wasn't saved; already written: "
            "dashboards/sales/dashboard.html, dashboards/sales/schema.json, "
            "dashboards/sales/data.json");
  for (const char* file : {"dashboard.html", "schema.json", "data.json"})
    EXPECT_TRUE(fs::is_regular_file(root_ / "dashboards" / "sales" / file)) << file;
  EXPECT_NE(file_bytes(root_ / "dashboards" / "sales" / "data.json").find("3"), std::string::npos);
}

TEST_F(DashboardTools, ReplacingADashboardWaitsForTheUsersApproval) {
  ASSERT_TRUE(run_call("create_dashboard", create()).ok);
  // One reply is queued and no closing text follows, because the turn has to end at the held call
  // without asking the model again.
  router_.push(wire::ScriptedReply::event_stream(
      tool_call("call-replace", "create_dashboard",
                create({{"replace", true}, {"data", R"({"total": 8})"}})),
      "req-1"));
  Answer a = call(dispatcher(), "run_turn", turn(std::nullopt, "Replace it"));
  ASSERT_TRUE(a.ok()) << a.json_text();
  const auto events =
      store().events_from(*Uuid::parse(a.value["session_id"].get<std::string>()), 0).value();
  const auto* card = last_card(events);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->id, "call-replace");
  // No result together with a card means the call is waiting, not refused. The data therefore
  // still holds the 3 of the first create and not the 8 proposed.
  EXPECT_EQ(result_of(events, "call-replace"), nullptr);
  EXPECT_NE(file_bytes(root_ / "dashboards" / "sales" / "data.json").find("3"), std::string::npos);
}

}  // namespace
}  // namespace qm::desktop
