/*
 * Drives a tab's click, typing and settling against a scripted page peer, and checks the commands
 * the page receives, the error messages and the time taken. The peer records commands and gives
 * back the replies set for each method, where "!" makes the call fail. Time is a fake clock that
 * moves only when told, so an action that pauses runs on a worker thread while the test thread
 * advances the clock and puts page events in. Recorded commands pile up within a test, so table
 * tests note the count before a row and look only at what came after.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tab_peer.h"

namespace qm::browser::tab_actions_test {
namespace {

using namespace std::chrono_literals;
using tab_peer::event;

constexpr const char* kCovered =
    "Something else on the page is over that element where it would be clicked, so nothing was "
    "clicked. Take a new browser_snapshot and look for what covers it, such as a dialog or "
    "banner.";
constexpr const char* kSecret =
    "Quenmoor never types passwords, one-time codes or card numbers. Call browser_request_user "
    "so the user can enter it themselves.";

// A page event at a time after the action started.
struct Timed {
  // Counted from the start of drive, which looks only at the next entry, so a list must be in
  // ascending order.
  std::chrono::milliseconds at;
  std::string method;
  Json params;
  std::function<void()> run = nullptr;  // instead of an event
};

struct BrowserActions : tab_peer::TabsFixture {
  void SetUp() override {
    tab = tab_in(chat, true);
    // The page has been quiet for a while before the action.
    clock->advance(1s);
  }

  // Runs the action on a thread of its own and moves the fake clock from
  // one of its pauses to the next, putting the page's events in at their
  // times; gives how long the action took on that clock.
  std::chrono::milliseconds drive(const std::function<void()>& action,
                                  std::vector<Timed> events = {}) {
    const auto start = clock->now();
    // Written by the worker and polled by the loop below, hence atomic. It is set only after the
    // action has returned.
    std::atomic<bool> done{false};
    std::thread worker([&] {
      action();
      done = true;
    });
    size_t next = 0;
    while (!done) {
      // Only the action's own pauses; a call awaiting its reply waits far longer.
      const auto deadline = clock->earliest_deadline();
      // Skips three cases: no pause is pending, the pause has already run out but the worker has
      // not woken yet, or the deadline is over a second off and so belongs to a reply. The sleep
      // is in real time; the fake clock stands still, so slow threads do not change the measured
      // time.
      if (!deadline || *deadline <= clock->now() || *deadline > clock->now() + 1s) {
        std::this_thread::sleep_for(100us);
        continue;
      }
      // An event due within the current pause goes in before the clock moves to the pause's end.
      // With an event at 200 ms and a pause ending at 250 ms, the clock goes to 200, the event is
      // handled, and the deadline is then read afresh. Events still left when the action ends are
      // never delivered.
      if (next < events.size() && start + events[next].at <= *deadline) {
        const auto at = start + events[next].at;
        // Two events may share a time, and one may be due at 0 ms; the clock then stays where it
        // is.
        if (at > clock->now()) clock->advance(at - clock->now());
        if (events[next].run)
          events[next].run();
        else
          tab->handle_event(event(events[next].method, events[next].params));
        ++next;
        continue;
      }
      clock->advance(*deadline - clock->now());
    }
    // The worker holds references to the action and to done, so it must end before this function
    // returns.
    worker.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - start);
  }

  // Commands of the input and DOM domains, in the order they came.
  std::vector<Json> page_commands() {
    // Commands of other domains are left out, so they cannot upset the exact sequences compared in
    // the tests.
    std::vector<Json> out;
    for (const auto& command : peer.commands()) {
      const std::string method = command.value("method", "");
      if (method.starts_with("DOM.") || method.starts_with("Input.")) out.push_back(command);
    }
    return out;
  }
  std::vector<std::string> page_methods() {
    std::vector<std::string> out;
    for (const auto& command : page_commands()) out.push_back(command.value("method", ""));
    return out;
  }
  Json params_of(const std::string& method, size_t nth = 0) {
    const auto found = peer.commands(method);
    // nth counts from zero. A command that was not sent gives an empty Json, so the comparison
    // fails instead of reading past the end.
    return nth < found.size() ? found[nth]["params"] : Json();
  }

  std::shared_ptr<BrowserTab> tab;
};

Timed request(std::chrono::milliseconds at, const std::string& id) {
  return {at, "Network.requestWillBeSent", {{"requestId", id}, {"type", "XHR"}}};
}
Timed finished(std::chrono::milliseconds at, const std::string& id) {
  return {at, "Network.loadingFinished", {{"requestId", id}}};
}

using Methods = std::vector<std::string>;

// The centre is the mean of the first quad's four corners: x = (0 + 100 + 100 + 0) / 4 = 50 and y
// = (0 + 0 + 20 + 20) / 4 = 10. The second quad plays no part. The hit test names the target
// itself, so the document is not fetched before the press. Mouse event 0 is the move, 1 the press
// and 2 the release.
TEST_F(BrowserActions, AClickOnTheTargetItselfPressesAtTheUnroundedCentre) {
  peer.answer("DOM.getContentQuads",
              R"({"quads":[[0,0,100,0,100,20,0,20],[500,500,1,1,1,1,1,1]]})");
  peer.answer("DOM.getNodeForLocation", R"({"backendNodeId":5})");
  ASSERT_TRUE(tab->click(5).ok());
  EXPECT_EQ(page_methods(),
            (Methods{"DOM.scrollIntoViewIfNeeded", "DOM.getContentQuads",
                     "Input.dispatchMouseEvent", "DOM.getNodeForLocation", "DOM.disable",
                     "Input.dispatchMouseEvent", "Input.dispatchMouseEvent"}));
  EXPECT_EQ(params_of("DOM.scrollIntoViewIfNeeded"), Json({{"backendNodeId", 5}}));
  EXPECT_EQ(params_of("DOM.getNodeForLocation"), Json({{"x", 50},
                                                       {"y", 10},
                                                       {"includeUserAgentShadowDOM", false},
                                                       {"ignorePointerEventsNone", true}}));
  EXPECT_EQ(params_of("Input.dispatchMouseEvent", 1), Json({{"type", "mousePressed"},
                                                            {"x", 50.0},
                                                            {"y", 10.0},
                                                            {"button", "left"},
                                                            {"clickCount", 1}}));
  EXPECT_EQ(params_of("Input.dispatchMouseEvent", 2)["type"], "mouseReleased");
}

// The corners average to (10 + 11 + 11 + 10) / 4 = 10.5 and likewise 20.5. The hit test takes
// whole numbers and gets 11 and 21, while the move, press and release keep the fractions.
TEST_F(BrowserActions, HalvesRoundAwayFromZeroForTheHitTestOnly) {
  peer.answer("DOM.getContentQuads", R"({"quads":[[10,20,11,21,11,21,10,20]]})");
  peer.answer("DOM.getNodeForLocation", R"({"backendNodeId":5})");
  ASSERT_TRUE(tab->click(5).ok());
  EXPECT_EQ(params_of("Input.dispatchMouseEvent"),
            Json({{"type", "mouseMoved"}, {"x", 10.5}, {"y", 20.5}}));
  EXPECT_EQ(params_of("DOM.getNodeForLocation")["x"], 11);
  EXPECT_EQ(params_of("DOM.getNodeForLocation")["y"], 21);
  EXPECT_EQ(params_of("Input.dispatchMouseEvent", 1)["x"], 10.5);
  EXPECT_EQ(params_of("Input.dispatchMouseEvent", 2)["y"], 20.5);
}

TEST_F(BrowserActions, BoxesThatAreNoCentre) {
  struct Row {
    std::string reply;  // "!" for an error
    std::string message;
  };
  // A quad needs eight numbers: six, or eight with one given as a string, count as not visible,
  // just like an empty or missing list. Only a failed call means that the element has gone.
  const Row rows[] = {
      {"!", "That element is no longer on the page; take a new snapshot"},
      {R"({"quads":[]})", "That element isn't visible on the page"},
      {R"({"quads":[[0,0,100,0,100,20]]})", "That element isn't visible on the page"},
      {R"({"quads":[[0,0,100,0,100,20,0,"20"]]})", "That element isn't visible on the page"},
      {R"({"quads":"x"})", "That element isn't visible on the page"},
      {R"({})", "That element isn't visible on the page"},
  };
  for (const Row& row : rows) {
    peer.answer("DOM.getContentQuads", row.reply);
    const size_t before = peer.commands().size();
    auto clicked = tab->click(5);
    ASSERT_FALSE(clicked.ok()) << row.reply;
    EXPECT_EQ(clicked.error().message, row.message) << row.reply;
    // A cause is attached only when the page call itself failed, not when its reply held no usable
    // box.
    EXPECT_EQ(row.reply == "!", !clicked.error().cause.empty());
    EXPECT_EQ(peer.commands().size(), before + 2) << "only the scroll and the quads";
  }
}

// Hit tests that do not name the target: the document decides, and a hit
// that does not count is refused after the mouse move with no press.
TEST_F(BrowserActions, AHitElsewhereCountsOnlyThroughTheDocument) {
  peer.answer("DOM.getContentQuads", R"({"quads":[[0,0,100,0,100,20,0,20]]})");
  // Node 5 is the button to click, 6 is the text inside it and 7 is a div beside it. A hit on 6
  // counts because it lies within the target; a hit on 7 does not.
  const std::string page =
      R"({"root":{"nodeType":9,"backendNodeId":1,"documentURL":"https://a.test/","children":[)"
      R"({"nodeType":1,"localName":"button","backendNodeId":5,"children":[)"
      R"({"nodeType":3,"backendNodeId":6}]},{"nodeType":1,"localName":"div","backendNodeId":7}]}})";
  struct Row {
    std::string hit;  // "!" for an error
    std::string document;
    bool clicked;
    bool fetches_document;
  };
  // The document is fetched only when the hit gives a usable integer id other than the target's. A
  // failed hit test, a missing id, 6.0, "6" and 9223372036854775808, one more than a signed 64-bit
  // integer holds, are refused without it. If the document can't be had, the click is refused too.
  const Row rows[] = {
      {R"({"backendNodeId":6})", page, true, true},
      {R"({"backendNodeId":7})", page, false, true},
      {R"({"backendNodeId":6})", "!", false, true},
      {"!", page, false, false},
      {R"({"frameId":"F"})", page, false, false},
      {R"({"backendNodeId":6.0})", page, false, false},
      {R"({"backendNodeId":9223372036854775808})", page, false, false},
      {R"({"backendNodeId":"6"})", page, false, false},
  };
  // Counts across all rows, since the peer keeps earlier commands. Waiting for the nth disable
  // also keeps a late one from landing among the next row's commands.
  size_t disables = 0;
  for (const Row& row : rows) {
    peer.answer("DOM.getNodeForLocation", row.hit);
    peer.answer("DOM.getDocument", row.document);
    const size_t before = page_commands().size();
    auto clicked = tab->click(5);
    EXPECT_EQ(clicked.ok(), row.clicked) << row.hit;
    if (!row.clicked && !clicked.ok()) {
      EXPECT_EQ(clicked.error().message, kCovered);
    }
    // Its reply is not awaited, so it may reach the page after the click ends.
    peer.await("DOM.disable", ++disables);
    auto methods = page_methods();
    methods.erase(methods.begin(), methods.begin() + static_cast<ptrdiff_t>(before));
    Methods expected = {"DOM.scrollIntoViewIfNeeded", "DOM.getContentQuads",
                        "Input.dispatchMouseEvent", "DOM.getNodeForLocation"};
    if (row.fetches_document) expected.push_back("DOM.getDocument");
    expected.push_back("DOM.disable");
    if (row.clicked) {
      expected.push_back("Input.dispatchMouseEvent");
      expected.push_back("Input.dispatchMouseEvent");
    }
    EXPECT_EQ(methods, expected) << row.hit;
  }
  EXPECT_EQ(params_of("DOM.getDocument"), Json({{"depth", -1}, {"pierce", true}}));
}

TEST_F(BrowserActions, AFailedPressSendsNoRelease) {
  peer.answer("DOM.getContentQuads", R"({"quads":[[0,0,100,0,100,20,0,20]]})");
  peer.answer("DOM.getNodeForLocation", R"({"backendNodeId":5})");
  // The hook sees each command first: "!" fails it, and nullopt leaves it to the replies set
  // above. Only the press fails, so the move and the press make the two mouse events counted
  // below; a release would be a third.
  peer.decide([](const Json& command) -> std::optional<std::string> {
    if (command["params"].value("type", "") == "mousePressed") return "!";
    return std::nullopt;
  });
  auto clicked = tab->click(5);
  ASSERT_FALSE(clicked.ok());
  EXPECT_EQ(clicked.error().message, "Input.dispatchMouseEvent failed");
  EXPECT_EQ(peer.commands("Input.dispatchMouseEvent").size(), 2u);
}

TEST_F(BrowserActions, AQuietPageSettlesAfterTheFirstPause) {
  EXPECT_EQ(drive([&] { tab->wait_until_settled(); }), 250ms);
}

TEST_F(BrowserActions, SettleTimings) {
  struct Row {
    std::vector<Timed> events;
    std::chrono::milliseconds took;
    const char* why;
  };
  // A request starts every 400 ms and ends 10 ms later, so the latest start is never 500 ms old
  // while the wait lasts. The last one starts at 11600 ms, after the expected end.
  std::vector<Timed> busy;
  for (int i = 0; i < 30; ++i) {
    busy.push_back(request(std::chrono::milliseconds(400 * i), "B" + std::to_string(i)));
    busy.push_back(finished(std::chrono::milliseconds(400 * i + 10), "B" + std::to_string(i)));
  }
  const std::string main_frame = "T1";
  // The times fit a first check at 250 ms and further ones 100 ms apart, so each is the first
  // check after the page falls quiet. A request started at 200 ms and still open stops counting at
  // 3200, seen at 3250. If it ended at 300, the page is quiet at 700, seen at 750. Started again
  // at 1000, it holds until 4000, seen at 4050.
  const std::vector<Row> rows = {
      {{request(200ms, "R")},
       3250ms,
       "an open request holds the page until it is three seconds old"},
      {{request(200ms, "R"), finished(300ms, "R")}, 750ms, "then 500 ms after its start"},
      {{request(200ms, "R"), finished(1000ms, "R")}, 1050ms, "or until it ends"},
      {busy, 10250ms, "a request more than twice a second: the deadline"},
      {{request(0ms, "poll")}, 3050ms, "a long poll settles three seconds after it started"},
      {{request(100ms, "R"), request(1000ms, "R")}, 4050ms, "a restarted request counts again"},
      {{{50ms, "Page.frameStartedLoading", {{"frameId", "other"}}}}, 250ms, "another frame loads"},
      {{{50ms, "Page.frameStartedLoading", {{"frameId", main_frame}}},
        {1200ms, "Page.frameStoppedLoading", {{"frameId", main_frame}}}},
       1250ms,
       "the main frame loads"},
  };
  // The main frame's id is the tab's target id; the last two rows depend on it to tell that frame
  // from others.
  ASSERT_EQ(tab->target_id, main_frame);
  for (const Row& row : rows) {
    {
      // Some rows leave a request open, which would otherwise carry over into the next row's wait.
      std::lock_guard lock(tab->state_mutex);
      tab->state.requests.clear();
      tab->state.loading = false;
    }
    // Longer than both the 500 ms and the three-second windows, so the previous row's activity no
    // longer counts.
    clock->advance(5s);
    EXPECT_EQ(drive([&] { tab->wait_until_settled(); }, row.events), row.took) << row.why;
  }
}

TEST_F(BrowserActions, AClosedTabOrBrowserEndsTheWaitAtTheNextCheck) {
  auto detach = [this] {
    std::lock_guard lock(tab->state_mutex);
    tab->state.attached = false;
  };
  // The open request alone would hold the wait until 3050 ms. Detaching at 600 ms ends it at the
  // next check, at 650 ms.
  EXPECT_EQ(drive([&] { tab->wait_until_settled(); }, {request(0ms, "R"), {600ms, "", {}, detach}}),
            650ms);
  std::lock_guard lock(tab->state_mutex);
  tab->state.attached = true;
}

// Adds a ref for node 5, since typing names its element by snapshot ref and not by node id as
// click does. The ref is made anew for each test, under the lock that guards the tab's state.
struct BrowserType : BrowserActions {
  void SetUp() override {
    BrowserActions::SetUp();
    std::lock_guard lock(tab->state_mutex);
    ref = tab->state.refs.ref_for(5);
  }
  // The attributes are pasted in as raw JSON, so a row can also pass something that is not a list.
  void field(const std::string& attributes) {
    peer.answer("DOM.describeNode",
                R"({"node":{"backendNodeId":5,"attributes":)" + attributes + "}}");
  }
  // Typing ends by waiting for the page to settle, which needs the fake clock moved, so it goes
  // through drive. The worker has been joined by the time the result is read.
  BResult<std::monostate> type(const std::string& text, bool submit) {
    BResult<std::monostate> out = std::monostate{};
    drive([&] { out = tab->type_text(ref, text, submit); });
    return out;
  }
  std::string ref;
};

TEST_F(BrowserType, SecretFieldsAreRefusedBeforeAnythingReachesThePage) {
  struct Row {
    std::string attributes;
    bool refused;
  };
  // Attributes come as one flat list of alternating names and values. In
  // ["type",5,"password","type"] the word password stands where a name belongs, so it is not the
  // field's type. The type is compared whole and without regard to case: "PASSWORD" is refused,
  // while " password" with its leading space is not.
  const Row rows[] = {
      {R"(["type","PASSWORD"])", true},
      {R"(["type","Password"])", true},
      {R"(["type"," password"])", false},
      {R"(["type","text","autocomplete","username current-password"])", true},
      {R"(["autocomplete","new-password"])", true},
      {R"(["type","number","autocomplete","one-time-code"])", true},
      {R"(["autocomplete","cc-number"])", true},
      {R"(["autocomplete","CC-EXP"])", true},
      {R"(["autocomplete","shipping cc-number"])", false},
      {R"(["TYPE","password"])", false},
      {R"(["type",5,"password","type"])", false},
      {R"("x")", false},
  };
  for (const Row& row : rows) {
    field(row.attributes);
    const size_t before = page_commands().size();
    auto typed = type("hello", false);
    auto methods = page_methods();
    methods.erase(methods.begin(), methods.begin() + static_cast<ptrdiff_t>(before));
    if (row.refused) {
      ASSERT_FALSE(typed.ok()) << row.attributes;
      EXPECT_EQ(typed.error().message, kSecret);
      // The description is what the decision rests on, so it is the one command a refused field
      // may cause: no scroll, focus or key.
      EXPECT_EQ(methods, Methods{"DOM.describeNode"}) << row.attributes;
    } else {
      EXPECT_TRUE(typed.ok()) << row.attributes;
      EXPECT_GT(methods.size(), 1u);
    }
  }
  EXPECT_EQ(params_of("DOM.describeNode"), Json({{"backendNodeId", 5}}));
  // A reply without its node names no attribute: nothing to refuse.
  for (const char* reply : {"{}", R"({"node":5})"}) {
    peer.answer("DOM.describeNode", reply);
    EXPECT_TRUE(type("hello", false).ok()) << reply;
  }
}

// The field is described before anything acts on it, then focused without a mouse click. Selecting
// everything first is what makes the inserted text replace the old content. Key events 0 and 1 are
// the select-all pair, 2 and 3 the Enter pair.
TEST_F(BrowserType, TextReplacesTheSelectionAndEnterSubmits) {
  field(R"(["type","text"])");
  ASSERT_TRUE(type("new words", true).ok());
  EXPECT_EQ(page_methods(),
            (Methods{"DOM.describeNode", "DOM.scrollIntoViewIfNeeded", "DOM.getContentQuads",
                     "DOM.focus", "Input.dispatchKeyEvent", "Input.dispatchKeyEvent",
                     "Input.insertText", "Input.dispatchKeyEvent", "Input.dispatchKeyEvent"}));
  const Json select = {{"type", "rawKeyDown"}, {"key", "a"},
                       {"code", "KeyA"},       {"windowsVirtualKeyCode", 65},
                       {"modifiers", 4},       {"commands", {"selectAll"}}};
  EXPECT_EQ(params_of("Input.dispatchKeyEvent", 0), select);
  // The release repeats every field of the key press, the selectAll command included; only the
  // type differs.
  Json select_up = select;
  select_up["type"] = "keyUp";
  EXPECT_EQ(params_of("Input.dispatchKeyEvent", 1), select_up);
  EXPECT_EQ(params_of("Input.insertText"), Json({{"text", "new words"}}));
  // Enter goes as keyDown with a carriage return as its text, unlike the rawKeyDown used for
  // select-all. Its release carries no text.
  EXPECT_EQ(params_of("Input.dispatchKeyEvent", 2), Json({{"type", "keyDown"},
                                                          {"key", "Enter"},
                                                          {"code", "Enter"},
                                                          {"windowsVirtualKeyCode", 13},
                                                          {"text", "\r"}}));
  EXPECT_EQ(
      params_of("Input.dispatchKeyEvent", 3),
      Json(
          {{"type", "keyUp"}, {"key", "Enter"}, {"code", "Enter"}, {"windowsVirtualKeyCode", 13}}));
}

// With nothing to insert, Backspace deletes the selection instead, giving four key events:
// select-all down and up, then Backspace down and up. Failing to get the element's box stops a
// click but not typing.
TEST_F(BrowserType, EmptyTextClearsWithBackspaceAndAnUnseenFieldIsStillTyped) {
  field(R"([])");
  peer.refuse("DOM.getContentQuads");
  std::chrono::milliseconds took{};
  BResult<std::monostate> typed = std::monostate{};
  // Calls drive directly because the type helper drops the time taken.
  took = drive([&] { typed = tab->type_text(ref, "", false); });
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(took, 250ms) << "the page is waited for without Enter too";
  EXPECT_TRUE(peer.commands("Input.insertText").empty());
  const auto keys = peer.commands("Input.dispatchKeyEvent");
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[2]["params"], Json({{"type", "rawKeyDown"},
                                     {"key", "Backspace"},
                                     {"code", "Backspace"},
                                     {"windowsVirtualKeyCode", 8}}));
  EXPECT_EQ(keys[3]["params"]["type"], "keyUp");
}

TEST_F(BrowserType, RefusalsAndFailuresOnTheWay) {
  field(R"(["type","text"])");
  const size_t before = peer.commands().size();
  // Needs no drive: an unknown ref is refused before any pause and before any command is sent.
  auto stale = tab->type_text("e9", "x", false);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message,
            "No element e9 on the current page; take a new browser_snapshot and use a ref from it");
  EXPECT_EQ(peer.commands().size(), before);

  peer.refuse("DOM.focus");
  auto unfocused = type("x", false);
  ASSERT_FALSE(unfocused.ok());
  EXPECT_EQ(unfocused.error().message, "That element can't take typing");
  EXPECT_FALSE(unfocused.error().cause.empty());

  peer.answer("DOM.focus", "{}");
  // A call that fails outright stops the typing, whereas a reply that merely lacks its node, as
  // tested above, lets it go on.
  peer.refuse("DOM.describeNode");
  auto undescribed = type("x", false);
  ASSERT_FALSE(undescribed.ok());
  EXPECT_EQ(undescribed.error().message, "DOM.describeNode failed");

  field(R"(["type","text"])");
  // While the user has control, not even the field's description is asked for.
  set_control(chat, true);
  const size_t held = peer.commands().size();
  auto users = type("x", false);
  ASSERT_FALSE(users.ok());
  EXPECT_EQ(users.error().message, std::string(kUserHasControl));
  EXPECT_EQ(peer.commands().size(), held);
}

TEST_F(BrowserType, ATakeOverBetweenSelectingAndTypingStopsTheTyping) {
  field(R"(["type","text"])");
  // Hands the tab to the user while the page is answering the release of the select-all key.
  // Control must therefore be checked again before the text goes in, not just at the start. The
  // two key events counted below are the select-all pair, so neither the text nor Enter was sent.
  peer.decide([this](const Json& command) -> std::optional<std::string> {
    const Json& params = command["params"];
    if (params.is_object() && params.value("type", "") == "keyUp" && params.value("key", "") == "a")
      manager->hand_to_user(chat);
    return std::nullopt;
  });
  auto typed = type("x", true);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().message, std::string(kUserHasControl));
  EXPECT_TRUE(peer.commands("Input.insertText").empty());
  EXPECT_EQ(peer.commands("Input.dispatchKeyEvent").size(), 2u);
}

}  // namespace
}  // namespace qm::browser::tab_actions_test
