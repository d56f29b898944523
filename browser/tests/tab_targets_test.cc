/*
 * Drives the manager through browser events: opening and claiming tabs, pop-ups, separate browser
 * contexts, and closing a deleted chat's pages. An open runs on a second thread: the manager sends
 * Target.createTarget, the peer answers with a target id, and the test then sends the attached
 * event whose session the open claims. Events are handled by the manager's own tasks, so their
 * effects are polled for or awaited through the commands they cause. Time limits run on the fake
 * clock, which a test must advance itself.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tab_peer.h"

namespace qm::browser::tab_targets_test {
namespace {

using tab_peer::event;
using tab_peer::eventually_true;

struct BrowserTargets : tab_peer::TabsFixture {
  void SetUp() override {
    // The target id in this answer has to match the one in the attached event a test sends later,
    // or the open finds no session to claim.
    peer.answer("Target.createTarget", R"({"targetId":"P1"})");
    peer.answer("Target.createBrowserContext", R"({"browserContextId":"C1"})");
    connect();
  }
  void attached(const std::string& target, const std::string& session,
                const std::string& opener = "") {
    Json info = {{"targetId", target}, {"type", "page"}};
    // With no opener the key is left out altogether, as for a page the manager opened itself; a
    // pop-up names the target that opened it.
    if (!opener.empty()) info["openerId"] = opener;
    peer.send_event("Target.attachedToTarget", {{"sessionId", session}, {"targetInfo", info}});
  }
  // open_tab blocks until the attached event arrives, and the test's own thread has to send that
  // event, so the call runs on another one.
  std::future<BResult<std::shared_ptr<BrowserTab>>> open() {
    return std::async(std::launch::async, [this] { return manager->open_tab(chat); });
  }
};

// Does not connect the peer as the manager's browser: tabs are built by tab_in, and their close
// commands still reach the peer through its connection.
struct BrowserClose : tab_peer::TabsFixture {};

TEST_F(BrowserTargets, OpenTabClaimsTheAttachedSessionSetsUpAndActivates) {
  auto opening = open();
  peer.await("Target.createTarget");
  attached("P1", "SP1");
  auto tab = opening.get();
  ASSERT_TRUE(tab.ok()) << tab.error().full_text();
  EXPECT_EQ((*tab)->id, "t1");
  EXPECT_EQ((*tab)->session_id, "SP1");
  EXPECT_EQ(manager->active_tab(chat), *tab);
  std::vector<std::string> set_up;
  // Commands are picked by session, which leaves out those sent to the browser itself. The order
  // matters: the page is held until Runtime.runIfWaitingForDebugger, so request interception and
  // the user agent are in place before it loads anything.
  for (const auto& command : peer.commands())
    if (command.value("sessionId", "") == "SP1") set_up.push_back(command.value("method", ""));
  EXPECT_EQ(set_up, (std::vector<std::string>{"Page.enable", "Page.setInterceptFileChooserDialog",
                                              "Network.enable", "Network.setUserAgentOverride",
                                              "Fetch.enable", "Target.setAutoAttach",
                                              "Runtime.runIfWaitingForDebugger"}));
  EXPECT_EQ(peer.commands("Network.setUserAgentOverride")[0]["params"],
            Json({{"acceptLanguage", "en-AU,en"}, {"userAgent", "Agent"}}));
  EXPECT_EQ(peer.commands("Target.createTarget")[0]["params"],
            Json({{"browserContextId", "C1"}, {"newWindow", true}, {"url", "about:blank"}}));
  // The tab's events reach its task.
  peer.send_event("Page.frameNavigated", {{"frame", {{"id", "P1"}, {"url", "https://x.com/"}}}},
                  "SP1");
  // The event is read by another task after send_event returns, so the new address is polled for
  // instead of checked at once.
  EXPECT_TRUE(eventually_true([&] { return (*tab)->pane_entry()["url"] == "https://x.com/"; }));
  // A destroyed target retires its tab.
  peer.send_event("Target.targetDestroyed", {{"targetId", "P1"}});
  EXPECT_TRUE(eventually_true([&] { return !manager->any_live_tab(chat); }));
}

TEST_F(BrowserTargets, EachChatBrowsesInAContextOfItsOwnThatEndsWithIt) {
  auto opening = open();
  peer.await("Target.createTarget");
  attached("P1", "SP1");
  ASSERT_TRUE(opening.get().ok());
  // A second tab of the chat opens in the same context.
  peer.answer("Target.createTarget", R"({"targetId":"P2"})");
  opening = open();
  // The count covers the commands since the test began, so 2 means this open's command and not the
  // first one again.
  peer.await("Target.createTarget", 2);
  attached("P2", "SP2");
  ASSERT_TRUE(opening.get().ok());
  // Another chat gets a context of its own.
  const Uuid other = Uuid::random();
  // The answers change before the other chat opens; had it reused the first context, its tab would
  // be created in C1 and no second context would be made.
  peer.answer("Target.createBrowserContext", R"({"browserContextId":"C2"})");
  peer.answer("Target.createTarget", R"({"targetId":"P3"})");
  auto elsewhere = std::async(std::launch::async, [&] { return manager->open_tab(other); });
  peer.await("Target.createTarget", 3);
  attached("P3", "SP3");
  ASSERT_TRUE(elsewhere.get().ok());
  const auto made = peer.commands("Target.createBrowserContext");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0]["params"], Json({{"disposeOnDetach", true}}));
  std::vector<Json> contexts;
  for (const auto& created : peer.commands("Target.createTarget"))
    contexts.push_back(created["params"]["browserContextId"]);
  EXPECT_EQ(contexts, (std::vector<Json>{"C1", "C1", "C2"}));
  // Downloads are refused in each context, as in the browser's first.
  std::vector<Json> refused;
  // Settings without a context id belong to the browser's default context and are left out of this
  // comparison.
  for (const auto& set : peer.commands("Browser.setDownloadBehavior"))
    if (set["params"].contains("browserContextId")) refused.push_back(set["params"]);
  EXPECT_EQ(refused, (std::vector<Json>{{{"behavior", "deny"}, {"browserContextId", "C1"}},
                                        {{"behavior", "deny"}, {"browserContextId", "C2"}}}));
  // Deleting the chat ends its context, and only its.
  EXPECT_TRUE(peer.commands("Target.disposeBrowserContext").empty());
  manager->close_chat_pages({chat});
  // Read without waiting: the dispose command has been sent by the time close_chat_pages returns.
  const auto disposed = peer.commands("Target.disposeBrowserContext");
  ASSERT_EQ(disposed.size(), 1u);
  EXPECT_EQ(disposed[0]["params"], Json({{"browserContextId", "C1"}}));
  manager->close_chat_pages({other});
  EXPECT_EQ(peer.commands("Target.disposeBrowserContext").size(), 2u);
}

TEST_F(BrowserTargets, TheChatsLastPageGoneEndsTheWorkersOfItsContextAlone) {
  auto opening = open();
  peer.await("Target.createTarget");
  attached("P1", "SP1");
  ASSERT_TRUE(opening.get().ok());
  // The list of targets is not asked for while the chat still has a page.
  EXPECT_TRUE(peer.commands("Target.getTargets").empty());
  // W1 and W3 are workers of C1 and are closed. W2 belongs to C2, B1 is no worker, the next
  // entry's id is a number instead of a string, and W4 names no context, so these are left alone.
  peer.answer("Target.getTargets", R"({"targetInfos":[
    {"targetId":"W1","type":"service_worker","browserContextId":"C1"},
    {"targetId":"W2","type":"service_worker","browserContextId":"C2"},
    {"targetId":"W3","type":"shared_worker","browserContextId":"C1"},
    {"targetId":"B1","type":"browser_ui","browserContextId":"C1"},
    {"targetId":5,"type":"worker","browserContextId":"C1"},
    {"targetId":"W4","type":"worker"}]})");
  peer.send_event("Target.targetDestroyed", {{"targetId", "P1"}});
  // P1 is not among the closes: the browser has already reported it destroyed, so there is nothing
  // left to close.
  const auto closes = peer.await("Target.closeTarget", 2);
  std::vector<Json> closed;
  for (const auto& close : closes) closed.push_back(close["params"]["targetId"]);
  EXPECT_EQ(closed, (std::vector<Json>{"W1", "W3"}));
  // The context, with the chat's cookies, stays for its next tab.
  EXPECT_TRUE(peer.commands("Target.disposeBrowserContext").empty());
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_EQ(manager->chats[chat].browser_context, "C1");
}

TEST_F(BrowserTargets, AnOddListOfTargetsEndsNothing) {
  // The malformed replies have the wrong shape at the top, in the list or in a field, and must be
  // passed over without closing anything. The last is well formed but still lists a page in the
  // context.
  const std::vector<std::string> replies = {
      "!", "[]",
      R"({"targetInfos":{"targetId":"W1","type":"service_worker","browserContextId":"C1"}})",
      R"({"targetInfos":"W1"})",
      R"({"targetInfos":[1,"W1",null,[],{"targetId":"W1","type":7,"browserContextId":"C1"},
          {"targetId":"W1","type":"service_worker","browserContextId":["C1"]},
          {"targetId":"","type":"service_worker","browserContextId":"C1"}]})",
      // A page of the context still closing keeps its workers for now.
      R"({"targetInfos":[{"targetId":"P9","type":"page","browserContextId":"C1"},
          {"targetId":"W1","type":"service_worker","browserContextId":"C1"}]})"};
  for (size_t i = 0; i < replies.size(); ++i) {
    SCOPED_TRACE(replies[i]);
    // A new chat per round makes its one page the last page again. The peer gives each of them
    // context C1, the one the W1 entries name, so accepting a bad entry would show up as a close
    // of W1.
    const Uuid one = Uuid::random();
    const std::string page = "P" + std::to_string(i + 1);
    peer.answer("Target.createTarget", R"({"targetId":")" + page + R"("})");
    peer.answer("Target.getTargets", replies[i]);
    auto opening = std::async(std::launch::async, [&] { return manager->open_tab(one); });
    // The counts grow with the rounds: at i = 2 the page is P3, and the third createTarget and the
    // third getTargets are awaited.
    peer.await("Target.createTarget", i + 1);
    attached(page, "S" + page);
    ASSERT_TRUE(opening.get().ok());
    peer.send_event("Target.targetDestroyed", {{"targetId", page}});
    peer.await("Target.getTargets", i + 1);
    EXPECT_TRUE(eventually_true([&] { return !manager->any_live_tab(one); }));
  }
  // Nothing signals that a command will not come, so the test gives a late close 200 ms of real
  // time to arrive before checking that there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(peer.commands("Target.closeTarget").empty());
}

TEST_F(BrowserTargets, AChatDeletedWhileOpenTabWaitsGetsNoTab) {
  auto opening = open();
  peer.await("Target.createTarget");
  // The chat is deleted after its slot was reserved and before the session arrives, so the open
  // goes on with a generation that no longer has a record.
  manager->close_chat_pages({chat});
  attached("P1", "SP1");
  auto tab = opening.get();
  ASSERT_FALSE(tab.ok());
  EXPECT_EQ(tab.error().message, kChatDeleted);
  const auto closes = peer.await("Target.closeTarget");
  ASSERT_EQ(closes.size(), 1u);
  // The page was already created in the browser, so refusing the tab is not enough; the page has
  // to be closed too.
  EXPECT_EQ(closes[0]["params"]["targetId"], "P1");
  std::lock_guard lock(manager->chats_mutex);
  // Uses contains because indexing the map would create the very record whose absence is checked.
  EXPECT_FALSE(manager->chats.contains(chat));
}

TEST_F(BrowserTargets, AFailingSetUpReplyStillAwaitsEveryReplyAndRetiresTheTab) {
  // Two replies fail, and the error reported is that of Network.enable, the earlier of the two in
  // the set-up order.
  peer.refuse("Network.enable");
  peer.refuse("Fetch.enable");
  auto opening = open();
  peer.await("Target.createTarget");
  attached("P1", "SP1");
  auto tab = opening.get();
  ASSERT_FALSE(tab.ok());
  EXPECT_EQ(tab.error().full_text(), "Network.enable failed: refused");
  // The set-up commands after the refused ones were still sent, down to the last one that lets the
  // page run.
  EXPECT_EQ(peer.commands("Runtime.runIfWaitingForDebugger").size(), 1u);
  EXPECT_EQ(peer.await("Target.closeTarget").size(), 1u);
  EXPECT_FALSE(manager->any_live_tab(chat));
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_EQ(manager->chats[chat].pending_opens, 0u);
}

TEST_F(BrowserTargets, OpenTabFailuresReleaseTheirSlot) {
  // The id is a number instead of a string, so it counts as missing and the open fails without
  // waiting for a session.
  peer.answer("Target.createTarget", R"({"targetId":5})");
  auto no_id = manager->open_tab(chat);
  ASSERT_FALSE(no_id.ok());
  EXPECT_EQ(no_id.error().message, "no target id");
  peer.answer("Target.createTarget", R"({"targetId":"P2"})");
  auto opening = open();
  peer.await("Target.createTarget", 2);
  // Other waits share the clock: time moves until the claim gives up.
  while (opening.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock->advance(std::chrono::seconds(5));
  auto late = opening.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message, "the new tab didn't start");
  // The first close is for P2: a target that was created but never attached is still closed, while
  // the failure without an id sent no close.
  EXPECT_EQ(peer.await("Target.closeTarget")[0]["params"]["targetId"], "P2");
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_EQ(manager->chats[chat].pending_opens, 0u);
  // A failed open gives back its slot but not its number: two failures leave no pending opens and
  // a counter of 2.
  EXPECT_EQ(manager->chats[chat].tab_counter, 2u);
}

TEST_F(BrowserTargets, WindowsOfNoTabAreClosedAndTitlesReachThePane) {
  auto sink = std::make_shared<tab_peer::RecordingSink>();
  manager->set_pane_view(sink, chat, true);
  auto tab = tab_in(chat, true);
  // The opener matches no tab, so no chat could own this window and it is closed.
  attached("W1", "SW1", "nobody");
  EXPECT_EQ(peer.await("Target.closeTarget")[0]["params"]["targetId"], "W1");
  // An empty opener counts as none: the target waits to be claimed.
  attached("W2", "SW2", "");
  attached("W2", "SW3");
  // The mutex is taken inside the poll, so it is free between tries for the manager's tasks. A
  // second attach of the same target replaces the first session, SW2, with SW3.
  EXPECT_TRUE(eventually_true([&] {
    std::lock_guard lock(manager->unclaimed_sessions_mutex);
    return manager->unclaimed_sessions.contains("W2") && manager->unclaimed_sessions["W2"] == "SW3";
  }));
  peer.send_event("Target.targetDestroyed", {{"targetId", "W2"}});
  // An unknown target's title is passed over without upsetting the events that follow.
  peer.send_event("Target.targetInfoChanged",
                  {{"targetInfo", {{"targetId", "nothing"}, {"title", "N"}}}});
  peer.send_event("Target.targetInfoChanged",
                  {{"targetInfo", {{"targetId", tab->target_id}, {"title", "Now"}}}});
  EXPECT_TRUE(eventually_true([&] { return tab->pane_entry()["title"] == "Now"; }));
  std::lock_guard lock(manager->unclaimed_sessions_mutex);
  // There is no wait for this check: it relies on the destroyed event, sent before the title
  // change, having been handled by the time the new title shows.
  EXPECT_FALSE(manager->unclaimed_sessions.contains("W2"));
}

TEST_F(BrowserTargets, PopUpsAreDecidedByTheirFirstRequestOrBecomeBlankTabs) {
  // Approves the site of the first pop-up's request and not that of the second, which is what
  // sends them different ways.
  manager->approve_site(chat, "example.com");
  auto opener = tab_in(chat, true);
  // Allowed within the first second.
  attached("W1", "SW1", opener->target_id);
  // The pop-up's request is sent after the page was let run, as a real browser would do it. Its
  // frameId equals the target id, which marks it as the page's main frame.
  peer.await("Runtime.runIfWaitingForDebugger");
  peer.send_event(
      "Fetch.requestPaused",
      {{"requestId", "F"}, {"frameId", "W1"}, {"request", {{"url", "https://example.com/p"}}}},
      "SW1");
  EXPECT_TRUE(eventually_true([&] { return manager->active_tab(chat) != opener; }));
  // Taking the notes also empties them, so each later comparison sees just the note of its own
  // pop-up.
  EXPECT_EQ(
      manager->take_notes(chat),
      std::vector<std::string>{"The page in t1 opened https://example.com/p in a new tab, t2, "
                               "which is now the active tab."});
  // Refused: its own note reaches the chat, and it goes.
  attached("W2", "SW2", opener->target_id);
  peer.await("Runtime.runIfWaitingForDebugger", 2);
  peer.send_event(
      "Fetch.requestPaused",
      {{"requestId", "F"}, {"frameId", "W2"}, {"request", {{"url", "https://bad.io/"}}}}, "SW2");
  // A count of exactly one shows that the allowed pop-up, W1, was not closed along the way.
  EXPECT_TRUE(eventually_true([&] { return peer.commands("Target.closeTarget").size() == 1; }));
  EXPECT_EQ(manager->take_notes(chat),
            std::vector<std::string>{
                "The page in t1 tried to open a new window. Navigation to https://bad.io/ was "
                "blocked: bad.io isn't approved for this chat. Call browser_open with that URL to "
                "ask the user."});
  EXPECT_EQ(manager->tab_by_target("W2"), nullptr);
  // Blank for a second: the blank-window note.
  attached("W3", "SW3", opener->target_id);
  peer.await("Runtime.runIfWaitingForDebugger", 3);
  EXPECT_TRUE(eventually_true([&] { return manager->tab_by_target("W3") != nullptr; }));
  // Each try moves the clock by 250 ms, so four tries make up the second. The poll goes on beyond
  // that, which covers a wait that starts after the first steps.
  EXPECT_TRUE(eventually_true([&] {
    clock->advance(std::chrono::milliseconds(250));
    return manager->active_tab(chat) == manager->tab_by_target("W3");
  }));
  // The tab is t4 and not t3, because the refused pop-up had already used up a number.
  EXPECT_EQ(manager->take_notes(chat),
            std::vector<std::string>{"The page in t1 opened a blank window in a new tab, t4, which "
                                     "is now the active tab."});
}

TEST_F(BrowserTargets, APopUpPastTheTenthTabIsClosedWithANoteOnItsOpener) {
  auto opener = tab_in(chat, true);
  // With the opener these make ten tabs, so the pop-up finds no free slot.
  for (int i = 0; i < 9; ++i) tab_in(chat);
  attached("W1", "SW1", opener->target_id);
  EXPECT_EQ(peer.await("Target.closeTarget")[0]["params"]["targetId"], "W1");
  // The close and the note are awaited separately, since seeing the one does not prove that the
  // other has happened.
  EXPECT_TRUE(eventually_true([&] {
    std::lock_guard lock(opener->state_mutex);
    return !opener->state.notes.empty();
  }));
  // This note is taken from the opener tab itself, unlike the pop-up notes above, which were taken
  // from the chat.
  EXPECT_EQ(opener->take_notes(),
            std::vector<std::string>{"The page tried to open a new window, and it wasn't opened: " +
                                     std::string(kTooManyTabs)});
}

TEST_F(BrowserClose, EveryPageGetsTwoSecondsAndOnlyFailuresAreLogged) {
  tab_peer::LogCapture log{std::string(kCloseLogTarget)};
  const Uuid second = Uuid::random();
  // This chat never has a tab, just an approval and a project; its record must go as well, without
  // a log entry.
  const Uuid never = Uuid::random();
  auto ok = tab_in(chat);
  auto refused = tab_in(chat);
  auto bare = tab_in(second);
  auto silent = tab_in(second);
  manager->approve_site(chat, "a.com");
  manager->approve_site(never, "b.com");
  manager->remember_chat_project(never, Uuid::random());
  // Four pages get four outcomes: success, an explicit false, a "yes" that is not the boolean true
  // and so counts as unsuccessful, and an empty string, which leaves the command unanswered.
  peer.decide([&](const Json& command) -> std::optional<std::string> {
    if (command.value("method", "") != "Target.closeTarget") return std::nullopt;
    const std::string target = command["params"].value("targetId", "");
    if (target == ok->target_id) return R"({"success":true})";
    if (target == refused->target_id) return R"({"success":false})";
    if (target == bare->target_id) return R"({"success":"yes"})";
    return "";
  });
  auto sink = std::make_shared<tab_peer::RecordingSink>();
  manager->set_pane_view(sink, second, true);
  auto closing = std::async(std::launch::async, [&] {
    manager->close_chat_pages({chat, second, never});
  });
  // Four closes arrive while one stays unanswered and the clock stands still, so no page waits for
  // another's reply.
  peer.await("Target.closeTarget", 4);
  // The answered pages are done before the silent one's two seconds pass.
  EXPECT_TRUE(eventually_true([&] { return log.records().size() == 2; }));
  // The two failures are logged already, but the call stays blocked on the silent page until the
  // clock moves.
  EXPECT_EQ(closing.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  while (closing.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    clock->advance(BrowserManager::kCloseLimit);
  closing.get();
  // Keyed by target so that the order of the log records does not matter. The page that closed
  // properly has no entry.
  std::map<std::string, std::string> outcomes;
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.message, "a deleted chat's page didn't close");
    std::string target, outcome;
    for (const auto& field : record.fields) {
      if (field.key == "target_id") target = field.value.get<std::string>();
      if (field.key == "outcome") outcome = field.value.get<std::string>();
    }
    outcomes[target] = outcome;
  }
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{{refused->target_id, "unsuccessful"},
                                                          {bare->target_id, "unsuccessful"},
                                                          {silent->target_id, "timed out"}}));
  for (const auto& tab : {ok, refused, bare, silent}) EXPECT_FALSE(tab->is_open());
  EXPECT_TRUE(manager->approved_sites(chat).empty());
  EXPECT_TRUE(manager->approved_sites(never).empty());
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_TRUE(manager->chats.empty());
  ASSERT_FALSE(sink->states.empty());
  // The pane was showing the second chat, and the last state sent to it says that the browser view
  // no longer exists.
  EXPECT_EQ(sink->states.back()["exists"], false);
}

TEST_F(BrowserClose, WithTheBrowserGoneEveryPageFailsAndNothingWaits) {
  tab_peer::LogCapture log{std::string(kCloseLogTarget)};
  auto one = tab_in(chat);
  auto two = tab_in(chat);
  // The connection is closed before the call and the clock is never advanced, so waiting for a
  // reply or a time limit here would hang the test.
  peer.connection->close();
  manager->close_chat_pages({chat});
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  // The outcome is read by position, so it has to stay the second field of the record. It is
  // "failed" here, as distinct from a refused or timed out close.
  for (const auto& record : records) EXPECT_EQ(record.fields[1].value, "failed");
  // A chat that never used the browser logs nothing.
  manager->close_chat_pages({Uuid::random()});
  EXPECT_EQ(log.records().size(), 2u);
}

}  // namespace
}  // namespace qm::browser::tab_targets_test
