/*
 * Checks what the user's pane is shown and how a tab's record follows the browser: dialogs, file
 * choosers, the pane's JSON state, screencast frames, sizes, and which tab is active. Events are
 * given straight to handle_event, a scripted peer answers, refuses or ignores the commands that
 * follow, and a recording sink keeps what the manager published. Some effects arrive after the
 * event was handled, so those tests wait with peer.await or eventually_true before they look. Who
 * holds the browser decides whether a dialog or chooser reaches the user or only leaves a note.
 */
#include <gtest/gtest.h>

#include "tab_peer.h"

namespace qm::browser::tab_pane_test {
namespace {

using tab_peer::event;
using tab_peer::RecordingSink;

// The three empty fixtures only give the tests three suite names; each test still gets a fixture
// object of its own, with nothing carried over.
struct BrowserDialogs : tab_peer::TabsFixture {};
struct BrowserPaneState : tab_peer::TabsFixture {};
struct BrowserTabs : tab_peer::TabsFixture {};

TEST_F(BrowserDialogs, TheAgentsDialogsAreAnsweredAtOnceWithOneNoteEach) {
  auto tab = tab_in(chat, true);
  struct Row {
    Json params;
    bool accept;
    std::string note;
  };
  const std::string long_message(100'000, 'm');
  // Alerts and beforeunload dialogs are accepted, confirms and prompts dismissed. The message is
  // quoted with escapes and cut to 120 characters, so of the 100,000 m's 120 remain. A type that
  // isn't text is read as an alert, and a message that isn't text as empty.
  const std::vector<Row> rows = {
      {{{"type", "alert"}, {"message", "Hi"}},
       true,
       "The page showed a alert dialog saying \"Hi\"; it was accepted."},
      {{{"type", "beforeunload"}, {"message", ""}},
       true,
       "The page showed a beforeunload dialog saying \"\"; it was accepted."},
      {{{"type", "confirm"}, {"message", "Sure \"now\"?\n"}},
       false,
       "The page showed a confirm dialog saying \"Sure \\\"now\\\"?\\n\"; it was dismissed."},
      {{{"type", "prompt"}, {"message", long_message}, {"defaultPrompt", "x"}},
       false,
       "The page showed a prompt dialog saying \"" + std::string(120, 'm') +
           "\"; it was dismissed."},
      {{{"type", 5}, {"message", {1}}},
       true,
       "The page showed a alert dialog saying \"\"; it was accepted."},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    tab->handle_event(event("Page.javascriptDialogOpening", rows[i].params));
    EXPECT_EQ(tab->take_notes(), std::vector<std::string>{rows[i].note});
    // The peer keeps the earlier answers, so row i waits for i + 1 of them and reads the last.
    const auto answers = peer.await("Page.handleJavaScriptDialog", i + 1);
    ASSERT_EQ(answers.size(), i + 1);
    EXPECT_EQ(answers[i]["params"], Json({{"accept", rows[i].accept}}));
  }
}

TEST_F(BrowserDialogs, TheUsersDialogsWaitInThePaneState) {
  auto sink = std::make_shared<RecordingSink>();
  manager->set_pane_view(sink, chat, true);
  auto tab = tab_in(chat, true);
  set_control(chat, true);
  // No close event comes between the two dialogs, so the second replaces the first and the pane
  // shows only B with its default.
  tab->handle_event(event("Page.javascriptDialogOpening", {{"type", "confirm"}, {"message", "A"}}));
  tab->handle_event(event("Page.javascriptDialogOpening",
                          {{"type", "prompt"}, {"message", "B"}, {"defaultPrompt", "d"}}));
  EXPECT_EQ(manager->pane_state(chat)["dialog"],
            Json({{"default", "d"}, {"kind", "prompt"}, {"message", "B"}}));
  EXPECT_TRUE(tab->take_notes().empty());
  EXPECT_TRUE(peer.commands("Page.handleJavaScriptDialog").empty());
  size_t published = sink->states.size();
  tab->handle_event(event("Page.javascriptDialogClosed", Json::object()));
  EXPECT_TRUE(manager->pane_state(chat)["dialog"].is_null());
  EXPECT_EQ(sink->states.size(), published + 1);
  // The second close finds no dialog waiting, so nothing changes and nothing is published.
  tab->handle_event(event("Page.javascriptDialogClosed", Json::object()));
  EXPECT_EQ(sink->states.size(), published + 1);
}

TEST_F(BrowserDialogs, FileChooserExtensionsFromAcceptTexts) {
  using V = std::vector<std::string>;
  // Extensions come back in lower case, without the dot and sorted; a type such as image/png
  // counts as its extension.
  EXPECT_EQ(file_chooser_extensions(".PDF, image/png"), (V{"pdf", "png"}));
  EXPECT_EQ(file_chooser_extensions("image/*,.png"),
            (V{"bmp", "gif", "heic", "heif", "jpeg", "jpg", "png", "tif", "tiff", "webp"}));
  EXPECT_EQ(file_chooser_extensions(".pdf,video/*"), V{});
  EXPECT_EQ(file_chooser_extensions(""), V{});
  EXPECT_EQ(file_chooser_extensions("."), V{});
  EXPECT_EQ(file_chooser_extensions(" , ,text/csv,"), V{"csv"});
  // The attributes are one flat list of names and values. Names are put in lower case, so the
  // later accept ".y" replaces the ".x" of ACCEPT; the pair whose value is the number 1 and the
  // last name, which has no value, are dropped.
  EXPECT_EQ(node_attributes(
                Json::parse(R"({"attributes":["ACCEPT",".x","a",1,"b","2","accept",".y","odd"]})")),
            (std::map<std::string, std::string>{{"accept", ".y"}, {"b", "2"}}));
  EXPECT_TRUE(node_attributes(Json::parse(R"({"attributes":{}})")).empty());
  // Only nodes with a text id are kept, so the numeric 2 and the bare "x" go; of the two nodes
  // called "1" the later one, with v 2, wins.
  const Json tree = Json::parse(R"([{"nodeId":"1","v":1},{"nodeId":2},{"nodeId":"1","v":2},"x"])");
  const auto nodes = snapshot::index_nodes(tree);
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ((*nodes.at("1"))["v"], 2);
}

TEST_F(BrowserDialogs, OneChooserAtATimeReachesTheUserAndTheirFilesThePage) {
  auto sink = std::make_shared<RecordingSink>();
  manager->set_pane_view(sink, chat, true);
  auto tab = tab_in(chat, true);
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "https://docs.example.com/up";
  }
  peer.answer("DOM.describeNode", R"({"node":{"attributes":["accept",".PDF, image/png"]}})");
  // The agent in control: only the note.
  tab->handle_event(event("Page.fileChooserOpened", {{"backendNodeId", 7}}));
  // A chooser opened under the agent takes no number: the first one offered to the user below is
  // still 1.
  EXPECT_EQ(tab->take_notes().size(), 1u);
  set_control(chat, true);
  tab->handle_event(
      event("Page.fileChooserOpened", {{"backendNodeId", 7}, {"mode", "selectMultiple"}}));
  auto second = tab_in(chat);
  // The first chooser is still pending, so this one isn't passed on, as the single recorded entry
  // shows.
  second->handle_event(event("Page.fileChooserOpened", {{"backendNodeId", 8}}));
  // The offer can come after handle_event has returned, so the test polls, holding the sink's
  // mutex for each look.
  ASSERT_TRUE(tab_peer::eventually_true([&] {
    std::lock_guard lock(sink->mutex);
    return !sink->choosers.empty();
  }));
  {
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->choosers.size(), 1u);
    // The request carries the number that an answer must name, the extensions from the accept
    // text, the site example.com for the host docs.example.com, and true for selectMultiple.
    EXPECT_EQ(sink->choosers[0],
              (FileChooserRequest{1, {"pdf", "png"}, std::string("example.com"), true}));
  }
  // A stale number does nothing; the pending one sets the files.
  EXPECT_TRUE(manager->answer_file_chooser(99, std::vector<std::filesystem::path>{"/a"}).ok());
  auto set = manager->answer_file_chooser(
      1, std::vector<std::filesystem::path>{"/tmp/a report.pdf", "/tmp/b.png"});
  ASSERT_TRUE(set.ok());
  const auto sent = peer.commands("DOM.setFileInputFiles");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["params"],
            Json({{"backendNodeId", 7}, {"files", {"/tmp/a report.pdf", "/tmp/b.png"}}}));
  // The note gives file names without their folders, so the agent isn't told where the files lie
  // on the user's disk.
  EXPECT_EQ(tab->take_notes(),
            std::vector<std::string>{"The user chose \"a report.pdf\", \"b.png\" for a file field "
                                     "on the page on example.com."});
  // Afterwards a new chooser is offered again; picked after hand-back it
  // reaches nothing.
  tab->handle_event(event("Page.fileChooserOpened", {{"backendNodeId", 7}}));
  ASSERT_TRUE(tab_peer::eventually_true([&] {
    std::lock_guard lock(sink->mutex);
    return sink->choosers.size() == 2;
  }));
  // Chooser 2 is still pending as control goes back. Its answer reports success, yet the count of
  // sent commands stays at 1.
  set_control(chat, false);
  EXPECT_TRUE(manager->answer_file_chooser(2, std::vector<std::filesystem::path>{"/x"}).ok());
  EXPECT_EQ(peer.commands("DOM.setFileInputFiles").size(), 1u);
  // A path that is not UTF-8 fails the answer; a refused field its own way.
  set_control(chat, true);
  tab->handle_event(event("Page.fileChooserOpened", {{"backendNodeId", 7}}));
  ASSERT_TRUE(tab_peer::eventually_true([&] {
    std::lock_guard lock(sink->mutex);
    return sink->choosers.size() == 3;
  }));
  // The byte 0xff never occurs in UTF-8, and the path would have to travel to the browser as JSON
  // text.
  auto bad = manager->answer_file_chooser(3, std::vector<std::filesystem::path>{"/tmp/\xff"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "the file's path isn't valid UTF-8");
  peer.refuse("DOM.setFileInputFiles");
  // That this one is offered as number 4 shows that the failed answer to number 3 freed the place
  // for a new chooser.
  tab->handle_event(event("Page.fileChooserOpened", {{"backendNodeId", 7}}));
  ASSERT_TRUE(tab_peer::eventually_true([&] {
    std::lock_guard lock(sink->mutex);
    return sink->choosers.size() == 4;
  }));
  auto refused = manager->answer_file_chooser(4, std::vector<std::filesystem::path>{"/tmp/c"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "The page's file field wouldn't take the file");
}

TEST_F(BrowserDialogs, CheckRefNamesTheReferenceAsGiven) {
  auto tab = tab_in(chat);
  {
    // The first element given a reference becomes e1, whatever its node number, here 12.
    std::lock_guard lock(tab->state_mutex);
    (void)tab->state.refs.ref_for(12);
  }
  EXPECT_TRUE(tab->check_ref("ref=e1").ok());
  // A main-frame navigation forgets the references of the old page.
  tab->handle_event(event(
      "Page.frameNavigated",
      {{"frame", {{"id", tab->target_id}, {"url", "https://a.com/"}, {"urlFragment", "#x"}}}}));
  auto stale = tab->check_ref("e1");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message,
            "No element e1 on the current page; take a new browser_snapshot and use a ref from it");
  EXPECT_EQ(tab->pane_entry()["url"], "https://a.com/#x");
  // A frame's navigation changes nothing.
  tab->handle_event(
      event("Page.frameNavigated", {{"frame", {{"parentId", "p"}, {"url", "https://b.com/"}}}}));
  EXPECT_EQ(tab->pane_entry()["url"], "https://a.com/#x");
}

TEST_F(BrowserPaneState, AnEmptyChatsStateAsGoldenJson) {
  // Keys come in alphabetical order, which this exact text relies on. Without a tab, the fields
  // that describe the active one are null and the viewport is the default of 1280 by 800.
  EXPECT_EQ(to_json_text(manager->pane_state(chat)),
            "{\"active\":null,\"can_back\":null,\"can_forward\":null,\"control\":\"agent\","
            "\"dialog\":null,\"exists\":false,\"loading\":null,\"request\":null,\"session\":\"" +
                chat.text() +
                "\",\"site\":null,\"sites\":[],\"tabs\":[],\"title\":null,\"url\":null,"
                "\"viewport\":{\"height\":800,\"width\":1280}}");
}

TEST_F(BrowserPaneState, ATabsStateAsGoldenJson) {
  // Takes the id t1, so the active tab is t2 and the top-level fields must come from it and not
  // from the first tab.
  auto blank = tab_in(chat);
  auto tab = tab_in(chat, true);
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "https://www.example.com/p";
    tab->state.title = "P \"q\"";
    tab->state.loading = true;
    tab->state.can_back = true;
    tab->state.viewport = {1000, 700};
  }
  // Approved out of order, since the state lists the sites sorted.
  manager->approve_site(chat, "zz.com");
  manager->approve_site(chat, "example.com");
  {
    std::lock_guard lock(manager->chats_mutex);
    manager->chats[chat].user_has_control = true;
    manager->chats[chat].user_request = "Sign in";
  }
  EXPECT_EQ(
      to_json_text(manager->pane_state(chat)),
      "{\"active\":\"t2\",\"can_back\":true,\"can_forward\":false,\"control\":\"user\","
      "\"dialog\":null,\"exists\":true,\"loading\":true,\"request\":\"Sign in\",\"session\":\"" +
          chat.text() +
          "\",\"site\":\"example.com\",\"sites\":[\"example.com\",\"zz.com\"],\"tabs\":["
          "{\"can_back\":false,\"can_forward\":false,\"id\":\"t1\",\"loading\":false,\"site\":null,"
          "\"title\":\"\",\"url\":\"about:blank\"},"
          "{\"can_back\":true,\"can_forward\":false,\"id\":\"t2\",\"loading\":true,\"site\":"
          "\"example.com\",\"title\":\"P \\\"q\\\"\",\"url\":\"https://www.example.com/p\"}],"
          "\"title\":\"P \\\"q\\\"\",\"url\":\"https://www.example.com/p\","
          "\"viewport\":{\"height\":700,\"width\":1000}}");
}

TEST_F(BrowserPaneState, FramesAreAcknowledgedFirstAndShownOnlyForTheVisibleActiveTab) {
  auto sink = std::make_shared<RecordingSink>();
  auto tab = tab_in(chat, true);
  auto other = tab_in(chat);
  const Json frame = {{"sessionId", 41},
                      {"data", "/9j/4A=="},
                      {"metadata", {{"deviceWidth", 1280.4}, {"deviceHeight", 799.5}}}};
  struct Case {
    const char* name;
    std::function<void()> set;
    std::shared_ptr<BrowserTab> tab;
    Json params;
    bool shown;
  };
  // Each altered frame differs from the good one in a single field, so a refusal can only be due
  // to that field.
  Json bad_data = frame;
  bad_data["data"] = "not base64!";
  Json no_data = frame;
  no_data.erase("data");
  Json huge = frame;
  huge["data"] = std::string(BrowserTab::kMaxFrameText + 4, 'A');
  Json odd_size = frame;
  odd_size["metadata"] = {{"deviceWidth", -5}, {"deviceHeight", 1e300}};
  peer.answer("Page.getLayoutMetrics", R"({"cssLayoutViewport":{"clientWidth":"x"}})");
  // The order matters: the fourth case makes the pane visible and the later ones keep it so. Those
  // are therefore turned down for their own reason and not for a hidden pane.
  const std::vector<Case> cases = {
      {"no pane", [&] {}, tab, frame, false},
      {"pane hidden", [&] { manager->set_pane_view(sink, chat, false); }, tab, frame, false},
      {"another chat shown", [&] { manager->set_pane_view(sink, Uuid::random(), true); }, tab,
       frame, false},
      {"visible, active tab", [&] { manager->set_pane_view(sink, chat, true); }, tab, frame, true},
      {"visible, another tab", [] {}, other, frame, false},
      {"bad base64", [] {}, tab, bad_data, false},
      {"no data", [] {}, tab, no_data, false},
      {"past the cap", [] {}, tab, huge, false},
      {"a size the page does not have", [] {}, tab, odd_size, false},
  };
  size_t acks = 0;
  for (const auto& c : cases) {
    c.set();
    const size_t before = sink->frames.size();
    c.tab->handle_event(event("Page.screencastFrame", c.params));
    ++acks;
    // Frames that aren't shown are acknowledged too, because the browser holds back further frames
    // while acknowledgements are missing.
    const auto sent = peer.await("Page.screencastFrameAck", acks);
    ASSERT_EQ(sent.size(), acks) << c.name;
    EXPECT_EQ(sent.back()["params"], Json({{"sessionId", 41}})) << c.name;
    EXPECT_EQ(sink->frames.size(), before + (c.shown ? 1 : 0)) << c.name;
  }
  // Only one case shows a frame, so these four bytes are the decoded data of the good one.
  EXPECT_EQ(sink->frames.front(), std::string("\xff\xd8\xff\xe0", 4));
}

TEST_F(BrowserPaneState, ScreencastFollowsShouldStreamOneCommandPerChange) {
  auto sink = std::make_shared<RecordingSink>();
  auto tab = tab_in(chat, true);
  tab->sync_screencast();
  EXPECT_TRUE(peer.commands("Page.startScreencast").empty());
  manager->set_pane_view(sink, chat, true);
  tab->sync_screencast();
  tab->sync_screencast();
  EXPECT_EQ(peer.commands("Page.startScreencast").size(), 1u);
  EXPECT_EQ(peer.commands("Page.startScreencast")[0]["params"],
            Json({{"format", "jpeg"}, {"maxHeight", 3200}, {"maxWidth", 5120}, {"quality", 80}}));
  manager->set_pane_view(sink, chat, false);
  tab->sync_screencast();
  tab->sync_screencast();
  EXPECT_EQ(peer.commands("Page.stopScreencast").size(), 1u);
}

TEST_F(BrowserPaneState, ResizesFitTheWindowAndLeaveOneNoteAfterASnapshot) {
  peer.answer("Browser.getWindowForTarget", R"({"windowId":3})");
  auto tab = tab_in(chat);
  // No reference has been handed out yet, so the agent has no earlier layout to be warned about
  // and no note is left.
  tab->resize();
  EXPECT_TRUE(tab->take_notes().empty());
  EXPECT_EQ(peer.commands("Browser.setContentsSize")[0]["params"],
            Json({{"height", 800}, {"width", 1280}, {"windowId", 3}}));
  {
    // A reference stands for a snapshot the agent has seen; from here on a resize needs a note.
    std::lock_guard lock(tab->state_mutex);
    (void)tab->state.refs.ref_for(5);
  }
  manager->set_default_viewport(900, 600);
  tab->resize();
  manager->set_default_viewport(1000, 650);
  // Neither resize is read about in between, so the agent gets one note with the latest size, not
  // one for each step.
  tab->resize();
  tab->resize();
  EXPECT_EQ(tab->take_notes(), std::vector<std::string>{"The page was resized to 1000x650 CSS "
                                                        "pixels, so its layout may have changed."});
  // Four calls so far but three commands, for 1280x800, 900x600 and 1000x650; the repeated size
  // sent nothing.
  EXPECT_EQ(peer.commands("Browser.setContentsSize").size(), 3u);
  EXPECT_EQ(tab->viewport(), (std::pair<uint32_t, uint32_t>{1000, 650}));
  // A refused window lookup changes nothing.
  peer.refuse("Browser.getWindowForTarget");
  manager->set_default_viewport(700, 500);
  tab->resize();
  EXPECT_TRUE(tab->take_notes().empty());
  EXPECT_EQ(tab->viewport(), (std::pair<uint32_t, uint32_t>{1000, 650}));
  EXPECT_EQ(tab->record_viewport(0.5, 100), std::nullopt);
  EXPECT_EQ(tab->record_viewport(2.5, 1e12), (std::pair<uint32_t, uint32_t>{3, 4294967295u}));
}

TEST_F(BrowserTabs, RetiringTheActiveTabChoosesItsOpenerThenTheNextThenTheLast) {
  auto t1 = tab_in(chat);
  auto t2 = tab_in(chat, true);
  auto t3 = tab_in(chat);
  // t2 was opened without an opener, so the tab after it, t3, becomes active.
  manager->show_active_tab(t2);
  EXPECT_EQ(manager->active_tab(chat), t3);
  // No tab follows t3, so the choice falls on the last one left, t1.
  manager->show_active_tab(t3);
  EXPECT_EQ(manager->active_tab(chat), t1);
  auto t4 = tab_in(chat);
  auto t5 = tab_in(chat, true, t4->id);
  {
    std::lock_guard lock(t5->state_mutex);
    t5->state.opener.reset();
  }
  manager->show_active_tab(t5);
  EXPECT_EQ(manager->active_tab(chat), t4);
  // Retiring another tab keeps the active one.
  manager->show_active_tab(t1);
  EXPECT_EQ(manager->active_tab(chat), t4);
  manager->show_active_tab(t4);
  EXPECT_EQ(manager->active_tab(chat), nullptr);
  auto missing = manager->activate_tab(chat, "t1");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message,
            "There is no tab t1 in this chat's browser; call browser_tabs to see the open tabs");
}

TEST_F(BrowserTabs, ACrashIsNotedAndItsTabRetiredAndClosed) {
  auto tab = tab_in(chat, true);
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "https://a.com/";
    tab->state.title = "Big \"one\"";
  }
  // The crash note is read from the chat, not from the tab, so it outlasts the retired tab.
  tab->handle_event(event("Inspector.targetCrashed", Json::object()));
  EXPECT_EQ(manager->take_notes(chat),
            std::vector<std::string>{
                "The page in t1 \"Big \\\"one\\\"\" crashed, and its tab was closed."});
  EXPECT_FALSE(tab->is_open());
  EXPECT_TRUE(manager->live_tabs(chat).empty());
  EXPECT_EQ(peer.await("Target.closeTarget").size(), 1u);
}

TEST_F(BrowserTabs, PageEventsKeepTheRecordInStepAndIgnoreMistypedFields) {
  auto sink = std::make_shared<RecordingSink>();
  manager->set_pane_view(sink, chat, true);
  auto tab = tab_in(chat, true);
  // Index 1 of two entries gives the title B, a page to go back to and none ahead.
  peer.answer(
      "Page.getNavigationHistory",
      R"({"currentIndex":1,"entries":[{"url":"https://a.com/"},{"url":"https://a.com/b","title":"B"}]})");
  tab->handle_event(event("Page.frameStartedLoading", {{"frameId", tab->target_id}}));
  EXPECT_TRUE(tab->pane_entry()["loading"].get<bool>());
  // Neither a frame id that is a number nor another frame's id may touch the tab's loading flag.
  tab->handle_event(event("Page.frameStartedLoading", {{"frameId", 5}}));
  tab->handle_event(event("Page.frameStoppedLoading", {{"frameId", "other"}}));
  EXPECT_TRUE(tab->pane_entry()["loading"].get<bool>());
  tab->handle_event(event("Page.frameStoppedLoading", {{"frameId", tab->target_id}}));
  // The title comes with the history answer, which can arrive after the event was handled, so the
  // test polls.
  ASSERT_TRUE(tab_peer::eventually_true([&] { return tab->pane_entry()["title"] == "B"; }));
  EXPECT_EQ(tab->pane_entry()["can_back"], true);
  EXPECT_EQ(tab->pane_entry()["can_forward"], false);
  tab->handle_event(event("Page.navigatedWithinDocument",
                          {{"frameId", tab->target_id}, {"url", "https://a.com/b#2"}}));
  EXPECT_EQ(tab->pane_entry()["url"], "https://a.com/b#2");
  // Five methods with four parameter sets each make 20 events; they may neither throw nor change
  // the address.
  for (const char* method : {"Network.requestWillBeSent", "Network.loadingFinished",
                             "Page.frameNavigated", "Page.fileChooserOpened", "Unknown.method"})
    for (const char* params : {R"({})", R"({"requestId":3,"frame":[]})", R"([1,2])", R"(null)"})
      tab->handle_event(event(method, Json::parse(params)));
  EXPECT_EQ(tab->pane_entry()["url"], "https://a.com/b#2");
  // Requests that never finish are not counted past the cap.
  for (size_t i = 0; i < BrowserTab::kMaxTrackedRequests + 10; ++i)
    tab->handle_event(event("Network.requestWillBeSent", {{"requestId", "r" + std::to_string(i)}}));
  std::lock_guard lock(tab->state_mutex);
  // Ten more ids than the cap were reported and none finished, so without the cap the record would
  // hold them too.
  EXPECT_EQ(tab->state.requests.size(), BrowserTab::kMaxTrackedRequests);
}

}  // namespace
}  // namespace qm::browser::tab_pane_test

namespace qm::browser::tab_pane_test {
namespace {

TEST_F(BrowserTabs, HistoryChangesAsFastAsThePageLikesAskTheBrowserAFewTimesAtMost) {
  auto tab = tab_in(chat, true);
  // The peer never answers this command, so the first ask stays open while the 200 changes come
  // in.
  peer.silence("Page.getNavigationHistory");
  for (int i = 0; i < 200; ++i)
    tab->handle_event(
        event("Page.navigatedWithinDocument",
              {{"frameId", tab->target_id}, {"url", "https://a.com/?" + std::to_string(i)}}));
  // One refresh runs; every change since is answered by one more, a
  // moment after it began.
  EXPECT_EQ(peer.await("Page.getNavigationHistory").size(), 1u);
  // The test's clock moves only when told. Steps of one second with a short real pause let other
  // threads act on each step and begin new waits, which a single jump could miss.
  const auto move_time = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  // In this time the unanswered first ask is given up and the one follow-up for all later changes
  // goes out.
  move_time(40);
  EXPECT_EQ(peer.await("Page.getNavigationHistory", 2).size(), 2u);
  move_time(40);
  EXPECT_TRUE(tab_peer::eventually_true([&] { return tab->history_asks.load() == 0; }));
  // The second ask has ended unanswered as well and no third follows, so 200 changes cost two
  // asks.
  EXPECT_EQ(peer.commands("Page.getNavigationHistory").size(), 2u);
  EXPECT_EQ(tab->history_asks.load(), 0u);
}

}  // namespace
}  // namespace qm::browser::tab_pane_test
