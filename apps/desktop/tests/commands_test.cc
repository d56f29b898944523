// The command layers through the dispatcher, on real project folders and a
// real encrypted store in a temporary folder: arguments against the exact
// answer or sentence, the worker-failure prefix, and the notification
// refreshes counted by a recording notification host.
#include <thread>

#include "commands_fixture.h"
#include "store/event_log.h"

namespace qm::desktop {
namespace {

using namespace command_testing;

// The cases run in order on one store, so each read sees what the writes before it left. A key
// never written answers null while one written with an empty value answers an empty string, so a
// caller can tell the two apart.
TEST_F(CommandsTest, InterfaceStateAndItsRefreshes) {
  check({
      {"state_get", {{"key", "never.written"}}, "null"},
      {"state_set", {{"key", "tolvane.drafts"}, {"value", ""}}, "null"},
      {"state_get", {{"key", "tolvane.drafts"}}, "\"\""},
      {"state_set", {{"key", "settings.approval_mode"}, {"value", "strict"}}, "null"},
      {"state_get", {{"key", "settings.approval_mode"}}, "\"strict\""},
  });
  // Neither the drafts nor the approval mode bears on the waiting count, so writing them must not
  // start a recount. The host counts overlay updates, and a recount runs inline, so the number is
  // final here.
  EXPECT_EQ(recounts(), 0);
  struct Refresh {
    std::string key;
    int refreshes;
  };
  // The near misses pin an exact, case-sensitive match of the whole key: one letter more, one
  // letter less, a capital or a trailing space refreshes nothing. A key newly meant to refresh
  // needs a row of its own.
  for (const auto& r : std::vector<Refresh>{{"tolvane.archived-chat-ids", 1},
                                            {"tolvane.archived-chat-idsX", 0},
                                            {"Tolvane.archived-chat-ids", 0},
                                            {"tolvane.archived-chat-id", 0},
                                            {"tolvane.archived-project-ids", 1},
                                            {"quenmoor.known-projects", 1},
                                            {"quenmoor.known-projects ", 0}}) {
    // The count runs on over the whole loop, so each row is judged by its own difference. After
    // the first row it stands at 1, and the second must leave it there, giving 1 - 1 = 0.
    const int before = recounts();
    EXPECT_EQ(call("state_set", {{"key", r.key}, {"value", "[]"}}).json_text(), "null") << r.key;
    EXPECT_EQ(recounts() - before, r.refreshes) << r.key;
  }
}

TEST_F(CommandsTest, StateOnAStoreThatCannotOpen) {
  ManagedState none;
  none.manage(Service::dashboards, std::make_shared<Dashboards>());
  // A cell given no database path cannot open a store, which is how a computer without an app data
  // folder looks to the commands.
  none.manage(Service::store,
              std::make_shared<StoreCell>(std::nullopt, std::make_shared<keys::MemoryKeychain>()));
  // This dispatcher shares app_ and runtime_ with the fixture but not its services, so any refresh
  // its commands ask for is still counted in app_.refreshes.
  Dispatcher bare(app_, none, runtime_);
  install_command_bodies(bare);
  // Every command here has to answer the store's own sentence. google_status does so although no
  // connections service is registered, and the dashboard commands do so although the folder they
  // name holds no dashboard.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"state_get", {{"key", "k"}}},
           {"state_set", {{"key", "tolvane.archived-chat-ids"}, {"value", "[]"}}},
           {"sessions", {{"projectId", Uuid::random().text()}}},
           {"google_status", Json::object()},
           {"preview_dashboard", {{"root", dir_.string()}, {"path", "dashboards/x/index.html"}}},
           {"check_dashboard", {{"root", dir_.string()}, {"path", "dashboards/x/index.html"}}}}) {
    Answer a = call(bare, name, args);
    EXPECT_EQ(a.value, "No app data directory") << name;
  }
  // The list above writes a key that refreshes when its write succeeds. A write the store refused
  // has changed nothing, so it must not refresh.
  EXPECT_EQ(app_.refreshes.load(), 0);
}

TEST_F(CommandsTest, ChatListEventsSearchAndTranscript) {
  const Uuid project = Uuid::random(), other = Uuid::random();
  const Uuid chat = chat_in(project);
  append(chat, ev::UserMessage{"plan the harvest", {}});
  // The start is seq 1, the question 2 and the three pieces 3, 4 and 5. The seqs and sizes
  // expected below rest on this order, so an event added here shifts them.
  for (const char* piece : {"Hel", "lo ", "there"}) append(chat, ev::AssistantText{piece});
  const Uuid foreign = chat_in(other);
  const std::string p = project.text(), c = chat.text();

  auto sessions = call("sessions", {{"projectId", p}});
  ASSERT_TRUE(sessions.ok());
  // The chat of the other project exists by now, so a size of one also shows that the list is kept
  // to the project asked for.
  ASSERT_EQ(sessions.value.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sessions.value[0].items()) keys.push_back(k);
  // Comparing the keys as a list pins their order in the answer as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "project_id", "title", "started_at", "last_seq",
                                            "last_active"}));
  EXPECT_EQ(sessions.value[0]["id"], c);
  EXPECT_EQ(sessions.value[0]["last_seq"], 5);

  // Without `from` the reply's pieces are one entry with the last seq; with
  // `from` (a negative one reads from 0) each piece is its own entry.
  auto whole = call("chat_events", {{"projectId", p}, {"sessionId", c}});
  ASSERT_TRUE(whole.ok()) << whole.json_text();
  // Five events make two entries: the start is left out, the question stands alone, and the three
  // pieces are joined into one entry that carries seq 5.
  ASSERT_EQ(whole.value.size(), 2u);
  EXPECT_EQ(whole.value[1]["seq"], 5);
  EXPECT_EQ(whole.value[1]["event"]["text"], "Hello there");
  for (int64_t from : {int64_t{-5}, int64_t{0}}) {
    auto each = call("chat_events", {{"projectId", p}, {"sessionId", c}, {"from", from}});
    // Four of the five events remain, as the start is left out here too: the question and the
    // three pieces, each with its own text.
    ASSERT_EQ(each.value.size(), 4u) << from;
    EXPECT_EQ(each.value[3]["event"]["text"], "there");
  }
  // The seq given as `from` is itself included, so 4 answers the events 4 and 5.
  auto tail = call("chat_events", {{"projectId", p}, {"sessionId", c}, {"from", 4}});
  ASSERT_EQ(tail.value.size(), 2u);
  EXPECT_EQ(tail.value[0]["seq"], 4);

  // Reading past the last seq is an empty list and not an error. With both ids malformed the
  // sentence quotes the project's, so that one is read first. An unknown project lists no chats
  // and an unknown chat has an empty transcript, while chat_events refuses an unknown chat.
  check({
      {"chat_events", {{"projectId", p}, {"sessionId", c}, {"from", 6}}, "[]"},
      {"chat_events",
       {{"projectId", p}, {"sessionId", foreign.text()}},
       "Chat does not belong to this project",
       true},
      {"chat_events",
       {{"projectId", p}, {"sessionId", Uuid::random().text()}},
       "Chat could not be found",
       true},
      {"chat_events", {{"projectId", "nope"}, {"sessionId", "also bad"}}, kBadUuid, true},
      {"sessions", {{"projectId", "nope"}}, kBadUuid, true},
      {"sessions", {{"projectId", Uuid::random().text()}}, "[]"},
      {"search_chats", {{"projectId", "nope"}, {"query", "x"}}, kBadUuid, true},
      {"transcript", {{"sessionId", Uuid::random().text()}}, "\"\""},
      {"transcript", {{"sessionId", "nope"}}, kBadUuid, true},
  });
  // No membership check for the transcript.
  auto text = call("transcript", {{"sessionId", foreign.text()}});
  EXPECT_TRUE(text.ok() && text.value.is_string()) << text.json_text();

  auto found = call("search_chats", {{"projectId", p}, {"query", "harvest"}});
  ASSERT_TRUE(found.ok()) << found.json_text();
  ASSERT_EQ(found.value.size(), 1u);
  keys.clear();
  for (const auto& [k, v] : found.value[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "seq", "ts", "kind", "snippet"}));
  EXPECT_EQ(found.value[0]["session_id"], c);
}

TEST_F(CommandsTest, PagesOfAChatJoinIntoTheWholeChat) {
  // Turns whose replies came in pieces with usage between them, so that
  // page ends fall inside replies; read backwards page by page, the pages
  // put together are the whole chat's answer, for every page size.
  const Uuid project = Uuid::random();
  const Uuid chat = chat_in(project);
  for (int turn = 0; turn < 4; ++turn) {
    append(chat, ev::UserMessage{"question " + std::to_string(turn), {}});
    // Turn t gets t + 2 pieces, with the usage right after the second. In turn 0 the usage
    // therefore follows the whole reply, and in turn 3 it falls between the second and third of
    // five pieces, so both shapes are paged through.
    for (int piece = 0; piece <= turn + 1; ++piece) {
      append(chat, ev::AssistantText{"piece " + std::to_string(piece) + " "});
      if (piece == 1) append(chat, ev::Usage{1, 2, 0, 0, 3, 4});
    }
    append(chat, ev::TurnEnded{core::TurnEndReason::complete});
  }
  const Json ids = {{"projectId", project.text()}, {"sessionId", chat.text()}};
  auto whole = call("chat_events", ids);
  ASSERT_TRUE(whole.ok()) << whole.json_text();
  for (int limit = 1; limit <= 12; ++limit) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    OrderedJson joined = OrderedJson::array();
    Json args = ids;
    args["limit"] = limit;
    // The chat holds 27 events: the start, then 5, 6, 7 and 8 for the four turns. Pages that each
    // go back by at least one event end well before 60, and the bound keeps a `before` that stands
    // still from looping forever.
    for (int pages = 0; pages < 60; ++pages) {
      auto page = call("chat_events", args);
      ASSERT_TRUE(page.ok()) << page.json_text();
      OrderedJson events = page.value["events"];
      // Pages come newest first, so what was gathered so far goes behind the events of the page
      // just read. Appending the page to `joined` instead would put the turns in reverse order.
      for (auto& e : joined) events.push_back(e);
      joined = std::move(events);
      // A null `before` says that nothing earlier is left. Any other value is handed back
      // unchanged to ask for the next older page, with the limit kept in `args`.
      if (page.value["before"].is_null()) break;
      args["before"] = page.value["before"].get<int64_t>();
    }
    // The whole chat gives joined pieces as one entry, so a page end that cut such an entry in two
    // would show up here as an extra one.
    EXPECT_EQ(joined, whole.value);
  }
  // With a limit and no `before`, the page is taken from the end of the chat, so a page of one
  // holds the last turn's end.
  auto last = call("chat_events",
                   {{"projectId", project.text()}, {"sessionId", chat.text()}, {"limit", 1}});
  EXPECT_EQ(last.value["events"].size(), 1u);
  EXPECT_EQ(last.value["events"][0]["event"]["type"], "turn_ended");
  // 0 and 2001 lie just outside the allowed range on either side. `from` and `before` are two ways
  // of reading that exclude each other, so giving both is refused and neither wins.
  check({
      {"chat_events",
       {{"projectId", project.text()}, {"sessionId", chat.text()}, {"limit", 0}},
       "A page of a chat holds 1 to 2000 events",
       true},
      {"chat_events",
       {{"projectId", project.text()}, {"sessionId", chat.text()}, {"limit", 2001}},
       "A page of a chat holds 1 to 2000 events",
       true},
      {"chat_events",
       {{"projectId", project.text()}, {"sessionId", chat.text()}, {"from", 3}, {"before", 9}},
       "Read a chat either from a seq or by pages, not both",
       true},
  });
  // `before` alone reads a page of the default size: the start and the
  // first question.
  auto first = call("chat_events",
                    {{"projectId", project.text()}, {"sessionId", chat.text()}, {"before", 3}});
  // `before` leaves out the seq it names, so 3 covers seqs 1 and 2. The start is not answered,
  // which leaves only the question, and the null `before` shows that the page reached the
  // beginning.
  ASSERT_EQ(first.value["events"].size(), 1u) << first.json_text();
  EXPECT_EQ(first.value["events"][0]["seq"], 2);
  EXPECT_TRUE(first.value["before"].is_null());
}

TEST_F(CommandsTest, SearchNeverAnswersMoreThanFortyHits) {
  const Uuid project = Uuid::random();
  // The store keeps at most three hits of one chat, so the hits come from
  // many chats.
  for (int i = 0; i < 50; ++i)
    append(chat_in(project), ev::UserMessage{"turnip count " + std::to_string(i), {}});
  auto found = call("search_chats", {{"projectId", project.text()}, {"query", "turnip"}});
  ASSERT_TRUE(found.ok()) << found.json_text();
  // Each of the fifty chats holds one match, so the limit per chat takes nothing away and the 40
  // can only come from the limit on the whole answer.
  EXPECT_EQ(found.value.size(), 40u);
}

TEST_F(CommandsTest, DeletingAChatRefreshesWhateverItAnswers) {
  const Uuid project = Uuid::random();
  const Uuid chat = chat_in(project);
  const Json args = {{"projectId", project.text()}, {"sessionId", chat.text()}};
  // The same arguments are used twice: the first call deletes the chat and the second no longer
  // finds it. Both have to recount, which makes two, and the malformed id below makes the third.
  check({{"delete_chat", args, "null"}, {"delete_chat", args, "Chat could not be found", true}});
  EXPECT_EQ(recounts(), 2);
  check({{"delete_chat", {{"projectId", "nope"}, {"sessionId", chat.text()}}, kBadUuid, true}});
  EXPECT_EQ(recounts(), 3);
  check({{"chat_events", args, "Chat could not be found", true}});
}

// The deleted chat's text is purged from the search indexes after the
// answer, on a worker of its own; a purge left due is taken up when the
// chats are next listed.
TEST_F(CommandsTest, ADeletedChatsTextIsPurgedAfterTheAnswer) {
  const Uuid project = Uuid::random();
  const Uuid chat = chat_in(project);
  const Json args = {{"projectId", project.text()}, {"sessionId", chat.text()}};
  // Waits for the worker by polling, for at least 2000 times 5 ms, or ten seconds, before giving
  // up. The flag is read once more at the end, so a purge that finishes during the last sleep
  // still counts.
  auto purged = [&] {
    for (int i = 0; i < 2000 && *store().purge_pending(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return !*store().purge_pending();
  };
  check({{"delete_chat", args, "null"}});
  EXPECT_TRUE(purged());
  // Sets the flag by hand, as if a purge had been left undone. Only the listing that follows can
  // take it up, since no chat is deleted after this.
  ASSERT_TRUE(store().kv_set(store::kPurgePendingKey, "1").ok());
  check({{"sessions", {{"projectId", project.text()}}, "[]"}});
  EXPECT_TRUE(purged());
}

TEST_F(CommandsTest, ConnectionsStatusAndUpdate) {
  check({{"google_status", Json::object(), "{\"configured\":false,\"accounts\":[]}"},
         {"microsoft_status", Json::object(), "{\"configured\":false,\"accounts\":[]}"}});
  // The accounts are saved straight into the store because this fixture has no registration to
  // connect them with. The status commands therefore list accounts while `configured` is still
  // false.
  store::ConnectedAccount g{
      "google", "g-1", "a@example.com", std::nullopt, {"mail"}, "2026-01-02T03:04:05Z", true};
  store::ConnectedAccount m{"microsoft", "m-1", "b@example.com", "Old", {}, "2026-01-02T03:04:05Z",
                            true};
  ASSERT_TRUE(store().save_connected_account(g).ok());
  ASSERT_TRUE(store().save_connected_account(m).ok());
  const std::string google_work =
      "{\"accounts\":[{\"provider\":\"google\",\"account_id\":\"g-1\",\"email\":\"a@example.com\","
      "\"label\":\"Work\",\"scopes\":[\"mail\"],\"connected_at\":\"2026-01-02T03:04:05Z\","
      "\"enabled\":true}]}";
  // A status answer is this text with `configured` put first, so the cases below drop the opening
  // brace with substr(1) and write a new beginning.
  const std::string ms =
      "{\"accounts\":[{\"provider\":\"microsoft\",\"account_id\":\"m-1\",\"email\":"
      "\"b@example.com\",\"label\":null,\"scopes\":[],\"connected_at\":"
      "\"2026-01-02T03:04:05Z\",\"enabled\":false}]}";
  // The order matters. The label loses its outer spaces and its control character. The
  // 41-character label is refused as a whole, so the status after it still shows "Work" and
  // enabled, although that call also asked to disable. An empty label turns "Old" into null, and
  // an account is found by provider and id together, so m-1 under google is not connected.
  check({
      {"connection_update",
       {{"provider", "google"}, {"accountId", "g-1"}, {"label", "  Work\a "}},
       google_work},
      {"connection_update",
       {{"provider", "google"},
        {"accountId", "g-1"},
        {"label", std::string(41, 'x')},
        {"enabled", false}},
       "a label can be at most 40 characters",
       true},
      {"google_status", Json::object(), "{\"configured\":false," + google_work.substr(1)},
      {"connection_update",
       {{"provider", "microsoft"}, {"accountId", "m-1"}, {"label", ""}, {"enabled", false}},
       ms},
      {"connection_update",
       {{"provider", "google"}, {"accountId", "m-1"}, {"enabled", true}},
       "m-1 is not connected",
       true},
      {"microsoft_status", Json::object(), "{\"configured\":false," + ms.substr(1)},
      {"account_session", Json::object(),
       "{\"enabled\":false,\"signed_in\":false,\"email\":null,\"sub\":null}"},
      {"account_start_sign_in",
       {{"email", "a@example.com"}},
       R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})",
       true},
      {"account_submit_code",
       {{"code", "123456"}},
       R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})",
       true},
      {"account_resend_code", Json::object(),
       R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})",
       true},
      {"account_sign_out", Json::object(),
       R"({"code":"not_configured","message":"Quenmoor accounts aren't set up in this build."})",
       true},
      {"microsoft_connect", Json::object(),
       "Microsoft sign-in isn't set up in this build yet: Quenmoor has no Microsoft app "
       "registration",
       true},
  });
}

TEST_F(CommandsTest, PreviewPathsPassTheFirstStageOfConfinement) {
  const fs::path root = dir_ / "home" / "Quenmoor" / "Plans";
  make_project(root);
  const fs::path plain = dir_ / "home" / "plain";
  fs::create_directories(plain);
  const std::string r = root.string();
  // The folder is judged before the file, so the plain folder is refused for not being a project.
  // The internal folder is refused at any depth and in any letter case. The remaining paths are
  // allowed but name nothing that exists, and each kind of preview has its own sentence for that.
  check({
      {"preview_docx",
       {{"root", plain.string()}, {"path", "a.docx"}},
       "this folder is not a Quenmoor project",
       true},
      {"preview_pdf",
       {{"root", r}, {"path", ".quenmoor/project.json"}},
       "Quenmoor internal files are not reachable",
       true},
      {"preview_html",
       {{"root", r}, {"path", "pages/.QUENMOOR/x.html"}},
       "Quenmoor internal files are not reachable",
       true},
      {"preview_docx", {{"root", r}, {"path", "report.docx"}}, "Document was not found", true},
      {"preview_pdf", {{"root", r}, {"path", "a.pdf"}}, "PDF could not be found", true},
      {"preview_dashboard",
       {{"root", r}, {"path", "dashboards/sales/index.html"}},
       "Not a dashboard",
       true},
      {"check_dashboard",
       {{"root", r}, {"path", "dashboards/sales/index.html"}},
       "Not a dashboard",
       true},
  });
}

TEST_F(CommandsTest, RenamingAChat) {
  const Uuid project = Uuid::random(), other = Uuid::random();
  const Uuid chat = chat_in(project), foreign = chat_in(other);
  auto rename = [&](const Uuid& c, const std::string& title) {
    return Json{{"projectId", project.text()}, {"sessionId", c.text()}, {"title", title}};
  };
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";  // 100 characters, 200 bytes
  const std::string too_long = "Chat titles must be 100 characters or fewer";
  // The malformed id is reported ahead of the empty title. The limit counts characters, so 100
  // two-byte letters pass and one more is refused. A tab or a line break gets the length sentence
  // however short the title is. Of the two accepted titles the later one stays.
  check({
      {"rename_chat",
       {{"projectId", "nope"}, {"sessionId", chat.text()}, {"title", ""}},
       kBadUuid,
       true},
      {"rename_chat", rename(chat, "   "), "Enter a chat title", true},
      {"rename_chat", rename(chat, hundred + "e"), too_long, true},
      {"rename_chat", rename(chat, "ten\tletters"), too_long, true},
      {"rename_chat", rename(chat, "line\nbreak"), too_long, true},
      {"rename_chat", rename(foreign, "Mine"), "Chat does not belong to this project", true},
      {"rename_chat", rename(Uuid::random(), "Mine"), "Chat could not be found", true},
      {"rename_chat", rename(chat, hundred), "null"},
      {"rename_chat", rename(chat, "  Harvest plan  "), "null"},
  });
  auto title = store().session_title(chat);
  ASSERT_TRUE(title.ok());
  EXPECT_EQ(*title, std::optional<std::string>("Harvest plan"));
  // The refused rename must leave the other project's chat untouched, so its log still holds
  // nothing but its start.
  EXPECT_EQ(store().events_from(foreign, 0)->size(), 1u);
}

TEST_F(CommandsTest, ApprovalsAreRecordedAndAlwaysRefresh) {
  const Uuid chat = chat_in(Uuid::random());
  // The first two calls send the same choice and differ only in approval, which lets the log show
  // when a choice is kept. The third names a card the chat never had and is answered and recorded
  // like the others.
  check({
      {"resolve_approval",
       {{"sessionId", chat.text()}, {"id", "call-1"}, {"approved", false}, {"choice", {1, 2}}},
       "null"},
      {"resolve_approval",
       {{"sessionId", chat.text()}, {"id", "call-1"}, {"approved", true}, {"choice", {1, 2}}},
       "null"},
      {"resolve_approval",
       {{"sessionId", chat.text()}, {"id", "no-card"}, {"approved", true}},
       "null"},
  });
  EXPECT_EQ(recounts(), 3);
  auto log = store().events_from(chat, 0);
  ASSERT_TRUE(log.ok());
  // The start comes first, so the three resolutions sit at indexes 1 to 3.
  ASSERT_EQ(log->size(), 4u);
  const auto& denied = std::get<ev::ApprovalResolved>((*log)[1].event);
  EXPECT_EQ(denied.by, "desktop-user");
  // A choice sent along with a denial is dropped, whereas the approval that follows keeps it.
  EXPECT_FALSE(denied.choice.has_value());
  EXPECT_EQ(std::get<ev::ApprovalResolved>((*log)[2].event).choice,
            std::optional<Json>(Json{1, 2}));

  // Refused by the store (no app data folder): still refreshed.
  ManagedState none;
  none.manage(Service::store,
              std::make_shared<StoreCell>(std::nullopt, std::make_shared<keys::MemoryKeychain>()));
  Dispatcher bare(app_, none, runtime_);
  install_command_bodies(bare);
  // The calls above have already refreshed through the same app_, so the two refused calls below
  // are counted from here. The second fails on its id, and it too must refresh.
  const int before = app_.refreshes.load();
  EXPECT_EQ(
      call(bare, "resolve_approval", {{"sessionId", chat.text()}, {"id", "x"}, {"approved", true}})
          .value,
      "No app data directory");
  EXPECT_EQ(app_.refreshes.load() - before, 1);
  EXPECT_EQ(call(bare, "resolve_approval", {{"sessionId", "nope"}, {"id", "x"}, {"approved", true}})
                .value,
            kBadUuid);
  EXPECT_EQ(app_.refreshes.load() - before, 2);
}

TEST_F(CommandsTest, AnsweringAQuestion) {
  const Uuid chat = chat_in(Uuid::random());
  ui::Card card;
  card.components.push_back(
      ui::Choice{"size", std::nullopt, "Which size?", {"Small", "Large"}, false});
  card.fallback = "Which size?";
  append(chat, ev::QuestionAsked{"q-1", card, false});
  // A question stored without a card has nothing to check an answer against, and it gets the
  // older-version sentence below.
  append(chat, ev::QuestionAsked{"q-old", std::nullopt, false});
  ev::ApprovalRequested approval;
  approval.id = "a-1";
  approval.kind = "email_send";
  approval.summary = "Send";
  // The approval's id lives in the same chat, so answering it as a question shows that the lookup
  // goes by the kind of event and not by id alone.
  append(chat, approval);
  auto args = [&](const std::string& id, Json answers) {
    return Json{{"sessionId", chat.text()}, {"id", id}, {"answers", std::move(answers)}};
  };
  const Json good = {{"answers", {{{"id", "size"}, {"value", "Large"}}}}};
  // The last case must follow the accepted one: its answers are malformed, yet the sentence says
  // the question is already answered, so that check comes before the answers are read.
  check({
      {"answer_question",
       {{"sessionId", "nope"}, {"id", "q-1"}, {"answers", good}},
       kBadUuid,
       true},
      {"answer_question", args("a-1", good), "This chat has no such question.", true},
      {"answer_question", args("q-old", good),
       "This question was asked in an older version of Quenmoor and can't be answered.", true},
      {"answer_question", args("q-1", good), "null"},
      {"answer_question", args("q-1", "not even a list"), "This question is already answered.",
       true},
  });
  EXPECT_EQ(recounts(), 0);
  auto log = store().events_from(chat, 0);
  // The answer is the last event only because the refusal after it appended nothing.
  const auto& answered = std::get<ev::QuestionAnswered>(log->back().event);
  ASSERT_TRUE(answered.reply.has_value());
  EXPECT_EQ(answered.reply->answers.at(0).value, std::optional<std::string>("Large"));
}

TEST_F(CommandsTest, StoreUnlockScreenAndItsRefreshes) {
  // A database whose key this computer's keychain no longer holds.
  auto keychain = std::make_shared<keys::MemoryKeychain>();
  Answer key;
  {
    // Its program ends (and lets go of the database) before the next starts.
    auto first = std::make_shared<StoreCell>(dir_ / "locked" / "events.db", keychain);
    // Opening the store the first time creates the database and leaves its key in `keychain`. The
    // cell further down gets an empty keychain for the same file, and that makes it locked.
    ASSERT_TRUE(first->handle().ok());
    ManagedState owner;
    owner.manage(Service::store, first);
    Dispatcher with_key(app_, owner, runtime_);
    install_command_bodies(with_key);
    key = call(with_key, "store_recovery_key", Json::object());
    ASSERT_TRUE(key.ok() && key.value.is_string()) << key.json_text();
  }

  ManagedState lost;
  auto cell = std::make_shared<StoreCell>(dir_ / "locked" / "events.db",
                                          std::make_shared<keys::MemoryKeychain>());
  lost.manage(Service::store, cell);
  Dispatcher locked(app_, lost, runtime_);
  install_command_bodies(locked);
  const std::string path = (dir_ / "locked" / "events.db").string();
  // The path goes through the JSON writer so that characters such as backslashes are escaped just
  // as they are in the answer.
  const std::string locked_status =
      "{\"state\":\"locked\",\"reason\":\"key_missing\",\"path\":" + Json(path).dump() + "}";
  const int before = app_.refreshes.load();
  EXPECT_EQ(call(locked, "store_status", Json::object()).json_text(), locked_status);
  EXPECT_EQ(app_.refreshes.load(), before);  // locked refreshes nothing
  // A wrong recovery key has to leave everything as it was: still locked for the same reason, and
  // no refresh. The right key is then accepted by the same cell without a restart.
  EXPECT_FALSE(call(locked, "store_restore", {{"recoveryKey", "QM1-NOT-A-KEY"}}).ok());
  EXPECT_EQ(call(locked, "store_status", Json::object()).json_text(), locked_status);
  EXPECT_EQ(app_.refreshes.load(), before);
  EXPECT_EQ(call(locked, "store_restore", {{"recoveryKey", key.value}}).json_text(), "null");
  EXPECT_EQ(app_.refreshes.load(), before + 1);
  EXPECT_EQ(call(locked, "store_status", Json::object()).json_text(), "{\"state\":\"ready\"}");
  EXPECT_EQ(app_.refreshes.load(), before + 2);  // ready refreshes on every call
  // On a store that is already open, starting fresh answers null and refreshes once more, while
  // dismissing the moved-aside notice leaves the count alone.
  EXPECT_EQ(call(locked, "store_start_fresh", Json::object()).json_text(), "null");
  EXPECT_EQ(app_.refreshes.load(), before + 3);
  EXPECT_EQ(call(locked, "store_dismiss_moved_aside", Json::object()).json_text(), "null");
  EXPECT_EQ(app_.refreshes.load(), before + 3);
}

TEST_F(CommandsTest, AnEarlyCancelEndsTheNextTurnCancelled) {
  const fs::path root = dir_ / "home" / "Quenmoor" / "Plans";
  const Uuid project = make_project(root);
  const std::string turn = Uuid::random().text();
  // The cancel arrives before any turn has this id and must be remembered until run_turn brings
  // the same id. Otherwise the turn would go on towards a router that does not answer.
  EXPECT_EQ(call("cancel_turn", {{"turnId", turn}}).json_text(), "null");
  // No chat is named, so the turn starts one and answers its id. Channel 7 is the one TestApp
  // hands out, and any other number would give the turn no channel.
  Answer a = call("run_turn", {{"root", root.string()},
                               {"projectId", project.text()},
                               {"turnId", turn},
                               {"text", "hello"},
                               {"attachments", Json::array()},
                               {"onEvent", {{"__qmChannel", 7}}}});
  ASSERT_TRUE(a.ok()) << a.json_text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"session_id", "first_seq", "last_seq"}));
  auto chat = Uuid::parse(a.value["session_id"].get<std::string>());
  ASSERT_TRUE(chat.has_value());
  auto log = store().events_from(*chat, 0);
  ASSERT_TRUE(log.ok());
  ASSERT_FALSE(log->empty());
  const auto* ended = std::get_if<ev::TurnEnded>(&log->back().event);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->reason, core::TurnEndReason::cancelled)
      << Json(app_.page_channel->taken()).dump();
  // The stream carried what was stored, in seq order, ending with the end.
  auto sent = app_.page_channel->taken();
  // The first and last seq in the answer have to match the ends of the stream, so a page can tie
  // what it was sent to what was stored.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["event"]["type"], "turn_ended");
  EXPECT_EQ(sent.back()["seq"], a.value["last_seq"]);
  EXPECT_EQ(sent.front()["seq"], a.value["first_seq"]);
  // A second cancel of a finished turn is still answered null.
  EXPECT_EQ(call("cancel_turn", {{"turnId", turn}}).json_text(), "null");
}

TEST_F(CommandsTest, AWorkerThatThrowsAnswersTheCommandsPrefix) {
  dispatcher_.set_body("delete_chat",
                       [](CommandContext&) -> Answer { throw std::runtime_error("disk gone"); });
  // The text after the prefix is the exception's own what(), and for bad_alloc the standard
  // library chooses those words.
  dispatcher_.set_body("state_set", [](CommandContext&) -> Answer { throw std::bad_alloc(); });
  // The ids are no UUIDs, which does not matter because the replaced bodies throw before reading
  // them. With their usual bodies both commands would refresh here, delete_chat whatever it
  // answers and state_set because of this key, so the zero below comes from the throw.
  check({{"delete_chat",
          {{"projectId", "a"}, {"sessionId", "b"}},
          "Chat deletion task failed: disk gone",
          true},
         {"state_set",
          {{"key", "tolvane.archived-chat-ids"}, {"value", ""}},
          "State task failed: std::bad_alloc",
          true}});
  // A failed worker refreshes nothing.
  EXPECT_EQ(app_.refreshes.load(), 0);
}

}  // namespace
}  // namespace qm::desktop
