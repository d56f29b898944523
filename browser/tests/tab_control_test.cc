/*
 * Passes a chat's browser between the agent and the user and checks what each hand-over leaves
 * behind: the note for the agent, the published pane state, and dialogs or file choosers still
 * waiting. The tests write tab and chat records directly, under their mutexes, so they reach a
 * state without playing browser events. They then take control over, change tabs, hand back and
 * read the notes, and reading empties them. A recording sink shows what the pane was told.
 */
#include <gtest/gtest.h>

#include "tab_peer.h"

namespace qm::browser::tab_control_test {
namespace {

using tab_peer::RecordingSink;

// Opens each expected hand-back note below; the sentences about opened, closed and active tabs
// follow it.
constexpr const char* kBack = "The user handed the browser back; the page may have changed.";

struct BrowserControl : tab_peer::TabsFixture {
  void page(const std::shared_ptr<BrowserTab>& tab, std::string url, std::string title) {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = std::move(url);
    tab->state.title = std::move(title);
  }
  // Only clears the attached flag and doesn't go through the manager, so hand_back has to tell
  // from the flag that the tab closed.
  void close(const std::shared_ptr<BrowserTab>& tab) {
    std::lock_guard lock(tab->state_mutex);
    tab->state.attached = false;
  }
  void activate(const std::string& id) {
    std::lock_guard lock(manager->chats_mutex);
    manager->chats[chat].active_tab_id = id;
  }
  std::optional<std::string> request() {
    std::lock_guard lock(manager->chats_mutex);
    return manager->chats[chat].user_request;
  }
  size_t published() {
    std::lock_guard lock(sink->mutex);
    return sink->states.size();
  }
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
};

TEST_F(BrowserControl, HandBackNotesAsGoldenTexts) {
  struct Case {
    std::function<void(BrowserControl&)> while_user;
    std::string note;
    const char* why;
  };
  // The title has 201 characters: 11 before the x's and 190 of them. The expected note keeps 11 +
  // 109 = 120, and the backslashes before the quotes don't count towards that limit.
  const std::string long_title = "A \"quoted\" " + std::string(190, 'x');
  const std::vector<Case> cases = {
      {[](BrowserControl& f) { f.close(f.manager->tab(f.chat, "t1")); },
       std::string(kBack) + " They closed t1 \"Shop\". No tabs are open now.",
       "the only tab closed: three sentences"},
      {[](BrowserControl& f) {
         auto second = f.tab_in(f.chat);
         f.page(second, "https://b.test/", "Second");
         f.activate(second->id);
       },
       std::string(kBack) +
           " While they had it, they opened t2 \"Second\". The active tab is now t2 \"Second\"; "
           "call browser_tabs to see every tab.",
       "a second tab opened and made active"},
      {[&](BrowserControl& f) {
         f.page(f.manager->tab(f.chat, "t1"), "https://a.test/", long_title);
         // Left as it opened, this tab goes by "New tab"; the next one has an address but no
         // title, so it goes by its address.
         auto blank = f.tab_in(f.chat);
         auto untitled = f.tab_in(f.chat);
         f.page(untitled, "https://c.test/x", "");
       },
       std::string(kBack) +
           " While they had it, they opened t2 \"New tab\", t3 \"https://c.test/x\"." +
           " The active tab is now t1 \"A \\\"quoted\\\" " + std::string(109, 'x') +
           "\"; call browser_tabs to see every tab.",
       "a long retitled tab is neither opened nor closed, blank and untitled tabs"},
      {[](BrowserControl& f) {
         auto second = f.tab_in(f.chat);
         f.close(f.manager->tab(f.chat, "t1"));
       },
       std::string(kBack) +
           " While they had it, they opened t2 \"New tab\". They closed t1 \"Shop\". No tabs are "
           "open now.",
       "the active tab gone while another lives"},
      {[](BrowserControl& f) {
         auto brief = f.tab_in(f.chat);
         f.close(brief);
       },
       std::string(kBack) +
           " The active tab is now t1 \"Shop\"; call browser_tabs to see every tab.",
       "a tab opened and closed meanwhile is in neither list"},
  };
  // A fresh chat for each case makes its tab numbers start at t1 again and keeps one case's notes
  // out of the next.
  for (const Case& c : cases) {
    chat = Uuid::random();
    auto first = tab_in(chat, true);
    page(first, "https://a.test/", "Shop");
    // t1 must exist before the take-over, or hand_back would list it as opened by the user.
    manager->take_over(chat);
    c.while_user(*this);
    manager->hand_back(chat);
    EXPECT_EQ(manager->take_notes(chat), std::vector<std::string>{c.note}) << c.why;
    EXPECT_FALSE(manager->user_has_control(chat));
  }
}

TEST_F(BrowserControl, TheFirstTakeOverKeepsItsTabsAndARequestIsReplaced) {
  manager->set_pane_view(sink, chat, true);
  EXPECT_TRUE(manager->ensure_agent_turn(chat).ok());
  EXPECT_TRUE(manager->take_notes(chat).empty());
  // The user may hold a browser without a tab.
  manager->take_over(chat);
  // Setting the view and taking over publish one state between them.
  EXPECT_EQ(published(), 1u);
  auto refused = manager->ensure_agent_turn(chat);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, std::string(kUserHasControl));
  // Opened after the first take-over, so it counts as the user's. If hand_to_user or the second
  // take_over recorded the tabs anew, the note would no longer say that t1 was opened.
  auto tab = tab_in(chat, true);
  page(tab, "https://a.test/", "Shop");
  manager->hand_to_user(chat, "Sign in, please");
  EXPECT_EQ(request(), "Sign in, please");
  // A repeated take-over brings no text of its own and must not wipe the request.
  manager->take_over(chat);
  EXPECT_EQ(request(), "Sign in, please");
  {
    // Planted so that the check after the hand-back can show it being cleared; a leftover press
    // could otherwise count for a later navigation.
    std::lock_guard lock(manager->chats_mutex);
    manager->chats[chat].expected_navigation =
        Activation{Activation::Kind::link, "https://a.test/"};
  }
  manager->hand_back(chat);
  EXPECT_EQ(manager->take_notes(chat),
            std::vector<std::string>{std::string(kBack) +
                                     " While they had it, they opened t1 \"Shop\". The active tab "
                                     "is now t1 \"Shop\"; call browser_tabs to see every tab."});
  EXPECT_EQ(request(), std::nullopt);
  {
    std::lock_guard lock(manager->chats_mutex);
    EXPECT_FALSE(manager->chats[chat].expected_navigation.has_value());
    EXPECT_TRUE(manager->chats[chat].tabs_at_hand_over.empty());
  }
  EXPECT_EQ(sink->states.back()["control"], "agent");
  EXPECT_TRUE(manager->ensure_agent_turn(chat).ok());

  // Handing back what the agent holds changes nothing.
  const size_t before = published();
  manager->hand_back(chat);
  // A chat the manager has never seen is treated like one the agent holds.
  manager->hand_back(Uuid::random());
  EXPECT_TRUE(manager->take_notes(chat).empty());
  EXPECT_EQ(published(), before);
}

TEST_F(BrowserControl, AtHandBackWaitingDialogsAreAnsweredAndAChooserIsDetached) {
  manager->set_pane_view(sink, chat, true);
  auto tab = tab_in(chat, true);
  page(tab, "https://a.test/", "Shop");
  manager->take_over(chat);
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.dialog = PageDialog{"confirm", "Leave?", ""};
  }
  {
    std::lock_guard lock(manager->file_chooser_mutex);
    manager->file_chooser = PendingFileChooser{int64_t{44}, tab->id, "a.test", 7, chat};
  }
  EXPECT_FALSE(manager->pane_state(chat)["dialog"].is_null());
  manager->hand_back(chat);
  EXPECT_TRUE(sink->states.back()["dialog"].is_null());
  const auto answers = peer.await("Page.handleJavaScriptDialog");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["params"], Json({{"accept", false}}));
  EXPECT_EQ(tab->take_notes(),
            std::vector<std::string>{"The page showed a confirm dialog saying \"Leave?\"; it was "
                                     "dismissed."});
  // A file the user picks from the chooser now never reaches the page.
  {
    std::lock_guard lock(manager->file_chooser_mutex);
    ASSERT_TRUE(manager->file_chooser.has_value());
    EXPECT_FALSE(manager->file_chooser->element.has_value());
  }
  // The user gets control again, so the answer below can miss the page only because the chooser
  // lost its element, not because the agent holds the browser.
  manager->hand_to_user(chat);
  EXPECT_TRUE(
      manager->answer_file_chooser(7, std::vector<std::filesystem::path>{"/tmp/a.pdf"}).ok());
  EXPECT_TRUE(peer.commands("DOM.setFileInputFiles").empty());
}

}  // namespace
}  // namespace qm::browser::tab_control_test
