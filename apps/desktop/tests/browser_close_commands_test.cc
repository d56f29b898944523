// Deleting a chat or a project closes its browser pages before the answer;
// the pane's control command hands a chat's browser over and back; the
// turns' hook chains end with the browser's gate.
#include <gtest/gtest.h>

#include <cstdlib>

#include "browser/manager.h"
#include "commands_fixture.h"
#include "desktop/turns/turn_setup.h"
#include "testing/browser/answering_peer.h"

namespace qm::desktop::browser_close_commands_test {
namespace {

using namespace command_testing;
using qm::testing::browser::AnsweringPeer;
using qm::testing::browser::RecordingSink;

// Runs the commands against the process-wide browser manager, with a scripted peer in place of a
// real browser. The manager outlives each test, so a test must not leave its pane or its pages
// behind.
class BrowserCloseCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // HOME is pointed into the test's folder so that whatever a command puts under it stays there.
    // The old value is kept for TearDown.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // Deleting waits for the close to be answered, so the reply has to be set up before a test
    // runs its command.
    peer_.answer("Target.closeTarget", R"({"success":true})");
  }
  void TearDown() override {
    // Detaches the pane first, so the manager no longer points at a sink of the finished test.
    manager_.set_pane_view(nullptr, std::nullopt, false);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    CommandsTest::TearDown();
  }
  // A page of the chat in the application's browser, on the scripted peer.
  std::shared_ptr<browser::BrowserTab> page_of(const Uuid& chat) {
    // The slot is reserved before the tab is built, because the tab needs the reserved id. The
    // reservation's second part goes both to the tab and to register_tab.
    auto reserved = manager_.reserve_tab(chat);
    EXPECT_TRUE(reserved.ok());
    // The target id is made from the chat alone, so closed_target can tell chats apart but not two
    // pages of one chat.
    auto tab = std::make_shared<browser::BrowserTab>(manager_, reserved->first, "T-" + chat.text(),
                                                     "S-" + chat.text(), peer_.connection, chat,
                                                     reserved->second, std::nullopt);
    EXPECT_TRUE(
        manager_.register_tab(chat, reserved->second, std::pair{tab, browser::SetUpCalls{}}).ok());
    return tab;
  }
  // Looks through the close commands the peer received. A command without a targetId reads as an
  // empty string and matches no page.
  bool closed_target(const std::string& target) {
    for (const auto& command : peer_.commands("Target.closeTarget"))
      if (command["params"].value("targetId", "") == target) return true;
    return false;
  }

  browser::BrowserManager& manager_ = browser::manager::global();
  AnsweringPeer peer_{browser::steady_cdp_clock()};
  std::optional<std::string> old_home_;
};

TEST_F(BrowserCloseCommandsTest, DeletingAChatClosesItsPagesAndEmptiesItsPane) {
  const Uuid project = Uuid::random();
  const Uuid chat = chat_in(project);
  auto tab = page_of(chat);
  // Site approvals belong to the chat as well, so they have to be gone after the delete.
  manager_.approve_site(chat, "example.com");
  auto sink = std::make_shared<RecordingSink>();
  manager_.set_pane_view(sink, chat, true);
  check({{"delete_chat", {{"projectId", project.text()}, {"sessionId", chat.text()}}, "null"}});
  // Answered only after the close was asked and awaited.
  EXPECT_TRUE(closed_target(tab->target_id));
  EXPECT_FALSE(tab->is_open());
  EXPECT_FALSE(manager_.any_live_tab(chat));
  EXPECT_TRUE(manager_.approved_sites(chat).empty());
  std::lock_guard lock(sink->mutex);
  ASSERT_FALSE(sink->states.empty());
  // The last state pushed is what the pane shows: the chat's browser no longer exists.
  EXPECT_EQ(sink->states.back()["exists"], false);
  EXPECT_EQ(sink->states.back()["session"], chat.text());
}

TEST_F(BrowserCloseCommandsTest, DeletingAProjectClosesThePagesOfEveryChatTheBrowserSaw) {
  Answer made = call("create_project", {{"title", "Trip"}});
  ASSERT_TRUE(made.ok()) << made.json_text();
  const std::string root = made.value["root"].get<std::string>();
  const std::string id = made.value["config"]["id"].get<std::string>();
  const Uuid project = *Uuid::parse(id);
  const Uuid stored = chat_in(project);
  // A chat the pane showed for the project that the store never kept.
  const Uuid unsaved = Uuid::random();
  // The store does not know this chat, so only the manager's own memory links it to the project.
  // Deleting by the store's list alone would leave its page open.
  manager_.remember_chat_project(unsaved, project);
  auto first = page_of(stored);
  auto second = page_of(unsaved);
  check({{"delete_project", {{"root", root}, {"projectId", id}}, "null"}});
  EXPECT_TRUE(closed_target(first->target_id));
  EXPECT_TRUE(closed_target(second->target_id));
  EXPECT_FALSE(manager_.any_live_tab(stored));
  EXPECT_FALSE(manager_.any_live_tab(unsaved));
  // The link between the project and its chats is forgotten too, not just their pages.
  EXPECT_TRUE(manager_.chats_of_project(project).empty());
}

TEST_F(BrowserCloseCommandsTest, TheControlCommandHandsTheBrowserOverAndBack) {
  const Uuid chat = Uuid::random();
  auto tab = page_of(chat);
  auto sink = std::make_shared<RecordingSink>();
  manager_.set_pane_view(sink, chat, true);
  check({{"browser_control", {{"sessionId", chat.text()}, {"action", "take_over"}}, "null"}});
  EXPECT_TRUE(manager_.user_has_control(chat));
  {
    // The block releases the sink's lock before the next commands run, since they cause new states
    // to be recorded in the same sink.
    std::lock_guard lock(sink->mutex);
    ASSERT_FALSE(sink->states.empty());
    EXPECT_EQ(sink->states.back()["control"], "user");
  }
  // Opened while the user has control, so the note for the agent must name this page and not the
  // first one.
  auto second = page_of(chat);
  // Handing back twice is harmless: both calls answer null, and the second adds no further note to
  // the single one expected below.
  check({{"browser_control", {{"sessionId", chat.text()}, {"action", "hand_back"}}, "null"},
         {"browser_control", {{"sessionId", chat.text()}, {"action", "hand_back"}}, "null"}});
  EXPECT_FALSE(manager_.user_has_control(chat));
  EXPECT_EQ(manager_.take_notes(chat),
            std::vector<std::string>{
                "The user handed the browser back; the page may have changed. While they had it, "
                "they opened " +
                second->id + " \"New tab\". No tabs are open now."});
  {
    std::lock_guard lock(sink->mutex);
    EXPECT_EQ(sink->states.back()["control"], "agent");
  }
  // Closes the pages this test opened, which would otherwise stay in the shared manager for later
  // tests.
  manager_.close_chat_pages({chat});
}

TEST(BrowserTurnHooks, ChatsAndRunsEndWithTheSiteGateAndRecipesGoWithout) {
  using V = std::vector<std::string>;
  // The names are compared as a list, so the order is checked too: the site gate comes last, after
  // the approval and redaction hooks.
  const V chat = {"tolvane_hooks::FullAccessDeny",   "tolvane_hooks::PathGuard",
                  "tolvane_hooks::ApprovalGate",     "tolvane_hooks::PiiRedact",
                  "tolvane_hooks::WebEgressRedact",  "tolvane_hooks::ConnectorTaint",
                  "tolvane_browser::BrowserSiteGate"};
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::chat, false, nullptr)), chat);
  // A scheduled run has the same chain as a chat, here even with the second argument true.
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::scheduled_run, true, nullptr)), chat);
  // Recipes keep the deny, path and egress hooks but have neither the approval gate nor the site
  // gate.
  EXPECT_EQ(core::hook_type_names(hook_chain(TurnKind::recipe, false, nullptr)),
            (V{"tolvane_hooks::FullAccessDeny", "tolvane_hooks::PathGuard",
               "tolvane_hooks::WebEgressRedact"}));
}

}  // namespace
}  // namespace qm::desktop::browser_close_commands_test
