// The browser tools' calls on a scripted browser: the sentences they refuse
// with and the commands they send, in order, with time on the fake clock.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools_fixture.h"

namespace qm::browser::calls_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs whole tool calls against the scripted peer and checks both the answer and the commands that
// led to it. call() puts the tool on a worker thread and moves the fake clock from the test's
// thread; run() and refusal() build on it with a context that has no card. sent() returns the
// commands since its previous use, so a test calls it once to set a mark and again to see what one
// call did. An empty list after a refusal shows that the tool stopped before touching the page.
// The upload fixture further down adds a project file, a page and cards to the same machinery.
struct BrowserToolCalls : tools_fixture::ToolsFixture {
  BrowserToolCalls() {
    // Default answers for the snapshot that ends a successful call and for the description of an
    // element. Tests expect the root's name, "Shop", as the snapshot's title, and use 42 as the
    // element's id so that it matches the second answer. A later answer() for the same method
    // replaces these.
    peer.answer(
        "Accessibility.getFullAXTree",
        R"({"nodes":[{"nodeId":"1","role":{"value":"RootWebArea"},"name":{"value":"Shop"}}]})");
    peer.answer(
        "Accessibility.getPartialAXTree",
        R"({"nodes":[{"backendDOMNodeId":42,"role":{"value":"button"},"name":{"value":"Buy"}}]})");
  }

  // Runs the call on a thread of its own, moving the fake clock on to each
  // of its own pauses (never to a command's time limit).
  tools::ToolResult call(std::string_view name, Json args, core::ToolContext ctx) {
    // Empty until the worker fills it, so the result type needs no default value. It is read only
    // after join(), which makes the worker's write visible here.
    std::optional<tools::ToolResult> out;
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out.emplace(tool(name)->call(std::move(ctx), std::move(args), {}));
      done = true;
    });
    while (!done) {
      const auto deadline = clock->earliest_deadline();
      // A deadline up to 6 s ahead is taken for one of the tool's own pauses and skipped at once.
      // Anything further off is left alone, because jumping to a command's time limit would make a
      // peer that is merely slow in real time look as if it had timed out. The 5 s wait for a file
      // chooser fits below the bound; a longer pause in a tool would hang this loop.
      if (deadline && *deadline > clock->now() && *deadline <= clock->now() + 6s)
        clock->advance(*deadline - clock->now());
      else
        std::this_thread::sleep_for(200us);
    }
    worker.join();
    return std::move(*out);
  }
  tools::ToolResult run(std::string_view name, Json args = Json::object()) {
    return call(name, std::move(args), context(std::string(name)));
  }
  std::string refusal(std::string_view name, Json args = Json::object()) {
    auto done = run(name, std::move(args));
    EXPECT_FALSE(done.ok()) << name;
    // An unexpected success has no error to read, so an empty string is returned. The caller's
    // comparison then fails as well, next to the tool's name.
    return done.ok() ? std::string() : done.error();
  }
  // The methods sent on the tab's session since the last look, set-up
  // reads of the page left out.
  std::vector<std::string> sent() {
    // The list is cut by position alone: everything from seen_ onward is returned and the mark
    // moves to the end. A bare sent() in a test discards whatever came before it.
    std::vector<std::string> out;
    const auto all = peer.commands();
    for (size_t i = seen_; i < all.size(); ++i) out.push_back(all[i].value("method", ""));
    seen_ = all.size();
    return out;
  }
  size_t seen_ = 0;
};

TEST_F(BrowserToolCalls, EveryToolRefusesWhileTheUserHasTheBrowser) {
  page("https://shop.test/");
  set_control(chat, true);
  const std::pair<const char*, Json> calls[] = {
      {"browser_open", {{"url", "https://shop.test/"}}},
      {"browser_snapshot", Json::object()},
      {"browser_click", {{"ref", "e1"}}},
      {"browser_type", {{"ref", "e1"}, {"text", "x"}}},
      {"browser_select", {{"ref", "e1"}, {"option", "x"}}},
      {"browser_scroll", Json::object()},
      {"browser_back", Json::object()},
      {"browser_tabs", Json::object()},
      {"browser_switch_tab", {{"tab", "t1"}}},
      {"browser_close_tab", {{"tab", "t1"}}},
      {"browser_request_user", {{"reason", "x"}}},
  };
  // Without this, browser_open could be refused for want of approval. With the site approved,
  // control is the only thing left to stop it.
  manager->approve_site(chat, "shop.test");
  for (const auto& [name, args] : calls) EXPECT_EQ(refusal(name, args), kUserHasControl) << name;
  // No sent() came before, so the mark is still at the start and the list covers the whole test,
  // not just the last call.
  EXPECT_TRUE(sent().empty());
}

TEST_F(BrowserToolCalls, WithoutAPageTheyAskForOne) {
  // The single ref argument serves all the tools: those that need more, such as text or option,
  // still answer kNoPage, so the page is looked for before the other arguments are checked.
  for (const char* name : {"browser_snapshot", "browser_click", "browser_type", "browser_select",
                           "browser_scroll", "browser_back", "browser_request_user"})
    EXPECT_EQ(refusal(name, {{"ref", "e1"}}), tools::kNoPage) << name;
  // Listing tabs is a question that has an answer without a page, so it succeeds with an empty
  // list. No page was read, which leaves the provenance empty.
  auto listed = run("browser_tabs");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->content,
            (Json{{"text", "No tabs are open in this chat's browser."}, {"tabs", Json::array()}}));
  EXPECT_TRUE(listed->provenance.empty());
}

TEST_F(BrowserToolCalls, OpeningAnApprovedSiteNavigatesAndAnswersWithTheSnapshot) {
  auto tab = page("about:blank");
  manager->approve_site(chat, "shop.test");
  // An aborted navigation isn't treated as a refusal. The call goes on to take its snapshot like
  // any other.
  peer.answer("Page.navigate", R"({"frameId":"T1","errorText":"net::ERR_ABORTED"})");
  sent();
  // The string "true" isn't the boolean, so new_tab has no effect: the commands begin with
  // Page.navigate in the tab that is already open.
  auto opened = run("browser_open", {{"url", "HTTPS://SHOP.test"}, {"new_tab", "true"}});
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(sent(), (std::vector<std::string>{"Page.navigate", "Page.createIsolatedWorld",
                                              "Runtime.evaluate", "Accessibility.getFullAXTree"}));
  EXPECT_EQ(peer.commands("Page.navigate").back()["params"], (Json{{"url", "https://shop.test/"}}));
  EXPECT_EQ(opened->content["title"], "Shop");
  // The page's address as the tab recorded it is the provenance: still blank here.
  EXPECT_TRUE(opened->provenance.empty());
  {
    std::lock_guard lock(tab->state_mutex);
    // The peer answers commands but reports no navigation, so the test writes the new address into
    // the tab itself.
    tab->state.url = "https://shop.test/";
  }
  peer.answer("Page.navigate", R"({"frameId":"T1","errorText":"net::ERR_NAME_NOT_RESOLVED"})");
  auto failed = run("browser_open", {{"url", "https://shop.test/x"}});
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->provenance, (std::vector<core::Provenance>{{"https://shop.test/", {}, {}}}));
  EXPECT_NE(failed->content["text"].get<std::string>().find(
                "Since the last snapshot:\n- Loading https://shop.test/x failed: "
                "net::ERR_NAME_NOT_RESOLVED.\n"),
            std::string::npos);
}

TEST_F(BrowserToolCalls, OpeningNeedsTheApprovalOfThisCallForThisAddress) {
  page("https://shop.test/");
  sent();
  EXPECT_EQ(refusal("browser_open", {{"url", "https://other.test/"}}),
            "other.test isn't approved for this chat's browser");
  // A url of the wrong type or scheme gets its own sentence, not the one about approval, so the
  // model isn't sent to ask for a card that couldn't be given.
  EXPECT_EQ(refusal("browser_open", {{"url", 7}}), "missing url");
  EXPECT_EQ(refusal("browser_open", {{"url", "ftp://x.test/"}}),
            "only http and https pages can be opened");
  // The card is for /a while the call wants /b on the same site. A card approves one address, and
  // a matching site isn't enough.
  auto ctx =
      approved("browser_open", Json{{"site", "other.test"}, {"url", "https://other.test/a"}});
  auto wrong = call("browser_open", {{"url", "https://other.test/b"}}, ctx);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(),
            "The user approved opening https://other.test/a, not https://other.test/b, so nothing "
            "was opened");
  // A card without a url fails closed. The blank after "opening" in the sentence is the missing
  // address.
  auto no_url = call("browser_open", {{"url", "https://other.test/b"}},
                     approved("browser_open", Json{{"site", "other.test"}}));
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error(),
            "The user approved opening , not https://other.test/b, so nothing was opened");
  // A card of another call is no card.
  auto foreign = ctx;
  foreign.approval->call_id = "call-0";
  EXPECT_FALSE(call("browser_open", {{"url", "https://other.test/a"}}, foreign).ok());
  // Covers all the refusals above: each was decided before a command went out. The next line
  // checks that a refused card doesn't leave its site approved either.
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(manager->site_approved(chat, "other.test"));
  // The approved address opens, and its site stays approved.
  auto right = call("browser_open", {{"url", "https://other.test/a"}}, ctx);
  ASSERT_TRUE(right.ok()) << right.error();
  EXPECT_TRUE(manager->site_approved(chat, "other.test"));
  // This call has no card. It passes because the approval of /a was recorded for the whole site,
  // which lasts until the chat is tainted below.
  EXPECT_TRUE(run("browser_open", {{"url", "https://other.test/c"}}).ok());
  // Once the chat has read outside content, every open needs its card.
  taint();
  EXPECT_EQ(refusal("browser_open", {{"url", "https://other.test/c"}}),
            "This chat has read content the user didn't type, so opening https://other.test/c "
            "needs their approval on a card, and nothing was opened. Call browser_open again to "
            "ask them.");
}

TEST_F(BrowserToolCalls, BackMovesOneEntryAndNeverToTheBlankStart) {
  page("https://shop.test/b");
  // The current entry is index 1, so one step back is index 0, the blank page the tab started
  // with. It counts as no earlier page, and reading the history is the only command sent.
  peer.answer(
      "Page.getNavigationHistory",
      R"({"currentIndex":1,"entries":[{"id":3,"url":"about:blank"},{"id":4,"url":"https://shop.test/b"}]})");
  sent();
  EXPECT_EQ(refusal("browser_back"), "There is no earlier page in this tab");
  EXPECT_EQ(sent(), std::vector<std::string>{"Page.getNavigationHistory"});
  peer.answer(
      "Page.getNavigationHistory",
      R"({"currentIndex":1,"entries":[{"id":3,"url":"https://shop.test/a"},{"id":4,"url":"https://shop.test/b"}]})");
  auto back = run("browser_back");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"Page.getNavigationHistory", "Page.navigateToHistoryEntry",
                                      "Page.createIsolatedWorld", "Runtime.evaluate",
                                      "Accessibility.getFullAXTree"}));
  // The command takes the entry's id, 3, and not its position in the list, 0. The ids here differ
  // from the positions so that a mix-up shows.
  EXPECT_EQ(peer.commands("Page.navigateToHistoryEntry").back()["params"], (Json{{"entryId", 3}}));
  auto tab = manager->active_tab(chat);
  // Going forward from index 1 would need index 2, but there are only two entries. The tools
  // tested here offer no forward step, so the tab is called directly.
  auto forward = tab->go_history(1);
  ASSERT_FALSE(forward.ok());
  EXPECT_EQ(forward.error().message, "There is no later page in this tab");
  // The history comes in an unexpected shape, with an index of 1.0 and entries without a url. It
  // ends in the ordinary refusal instead of a move to a guessed entry.
  peer.answer("Page.getNavigationHistory", R"({"currentIndex":1.0,"entries":[{"id":1},{"id":2}]})");
  EXPECT_EQ(refusal("browser_back"), "There is no earlier page in this tab");
  peer.refuse("Page.getNavigationHistory");
  EXPECT_EQ(refusal("browser_back"), "Page.getNavigationHistory failed");
}

TEST_F(BrowserToolCalls, ChoosingRunsThePageFunctionInAWorldOfItsOwn) {
  auto tab = page("https://shop.test/");
  const std::string ref = ref_for(*tab, 42);
  // These values are followed through the chain: context 9 has to be passed to DOM.resolveNode,
  // and the obj-1 it returns has to be the object the function is called on. Resolving the node in
  // another context would run the function among the page's own scripts.
  peer.answer("Page.createIsolatedWorld", R"({"executionContextId":9})");
  peer.answer("DOM.resolveNode", R"({"object":{"objectId":"obj-1"}})");
  Json labels = Json::array();
  // Fifty labels are more than a short list would hold, so the expected sentence fails if the tool
  // trims the options it reports.
  for (int i = 0; i < 50; ++i) labels.push_back("Option " + std::to_string(i));
  peer.answer("Runtime.callFunctionOn",
              to_json_text({{"result",
                             {{"type", "object"},
                              {"value", {{"error", "no option Blu"}, {"options", labels}}}}}}));
  sent();
  EXPECT_EQ(refusal("browser_select", {{"ref", ref}, {"option", "Blu"}}),
            "no option Blu; options: " + to_json_text(labels));
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"Accessibility.getPartialAXTree", "Page.createIsolatedWorld",
                                      "DOM.resolveNode", "Runtime.callFunctionOn"}));
  // An isolated world shares the page's DOM but has its own JavaScript globals, so a page that has
  // redefined built-in functions can't change what the chooser does.
  EXPECT_EQ(peer.commands("Page.createIsolatedWorld").back()["params"],
            (Json{{"frameId", "T1"}, {"worldName", "quenmoor"}}));
  EXPECT_EQ(peer.commands("DOM.resolveNode").back()["params"],
            (Json{{"backendNodeId", 42}, {"executionContextId", 9}}));
  const Json function_call = peer.commands("Runtime.callFunctionOn").back()["params"];
  EXPECT_EQ(function_call["objectId"], "obj-1");
  // The option travels as an argument and isn't pasted into the function's text, so quotes or code
  // inside a label stay plain data.
  EXPECT_EQ(function_call["arguments"], Json::parse(R"([{"value":"Blu"}])"));
  EXPECT_EQ(function_call["returnByValue"], true);
  EXPECT_NE(function_call["functionDeclaration"].get<std::string>().find("HTMLSelectElement"),
            std::string::npos);

  // The page function gave no options, and the sentence prints the missing member as null.
  peer.answer("Runtime.callFunctionOn",
              R"({"result":{"type":"object","value":{"error":"not a dropdown"}}})");
  EXPECT_EQ(refusal("browser_select", {{"ref", ref}, {"option", "x"}}),
            "not a dropdown; options: null");
  // A function that threw has not chosen anything.
  peer.answer(
      "Runtime.callFunctionOn",
      R"({"result":{"type":"object","subtype":"error"},"exceptionDetails":{"text":"Uncaught","exception":{"description":"TypeError: x is not a function"}}})");
  EXPECT_EQ(refusal("browser_select", {{"ref", ref}, {"option", "x"}}),
            "choosing failed in the page: TypeError: x is not a function");
  peer.answer("Runtime.callFunctionOn", R"({"exceptionDetails":{"text":"Uncaught"}})");
  EXPECT_EQ(refusal("browser_select", {{"ref", ref}, {"option", "x"}}),
            "choosing failed in the page: Uncaught");
  const auto methods = peer.methods();
  // Counts over the whole run, not since the last sent(): none of the refusals so far took a
  // snapshot. Only the successful choice below does.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "Accessibility.getFullAXTree"), 0);
  peer.answer("Runtime.callFunctionOn",
              R"({"result":{"type":"object","value":{"chosen":"Blue"}}})");
  auto chosen = run("browser_select", {{"ref", ref}, {"option", "blue"}});
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(chosen->content["title"], "Shop");

  EXPECT_EQ(refusal("browser_select", {{"ref", ref}}), "missing option");
  EXPECT_EQ(refusal("browser_select", {{"option", "x"}}), "missing ref");
  // An answer without an objectId and a command that fails outright mean the same to the caller,
  // so both give one sentence.
  peer.answer("DOM.resolveNode", R"({"object":{}})");
  EXPECT_EQ(refusal("browser_select", {{"ref", ref}, {"option", "x"}}),
            "That element is no longer on the page");
  peer.refuse("DOM.resolveNode");
  EXPECT_EQ(refusal("browser_select", {{"ref", ref}, {"option", "x"}}),
            "That element is no longer on the page");
}

TEST_F(BrowserToolCalls, ScrollingTurnsTheWheelByMostOfAScreen) {
  page("https://shop.test/");
  // Only the exact word "up" turns the wheel backwards. "UP", a missing direction and a number all
  // fall back to scrolling down instead of being refused.
  for (const auto& [args, delta] :
       std::vector<std::pair<Json, double>>{{{{"direction", "up"}}, -640.0},
                                            {{{"direction", "UP"}}, 640.0},
                                            {Json::object(), 640.0},
                                            {{{"direction", 1}}, 640.0}}) {
    ASSERT_TRUE(run("browser_scroll", args).ok()) << args;
    const Json wheel = peer.commands("Input.dispatchMouseEvent").back()["params"];
    // Compared as text so that the form of the numbers is fixed too: deltaY is written 640.0 while
    // x, y and deltaX are integers. A comparison of values could miss that difference.
    EXPECT_EQ(to_json_text(wheel), "{\"deltaX\":0,\"deltaY\":" + std::string(delta < 0 ? "-" : "") +
                                       "640.0,\"type\":\"mouseWheel\",\"x\":640,\"y\":400}")
        << args;
  }
}

TEST_F(BrowserToolCalls, TheTabsAreListedSwitchedAndClosed) {
  auto first = page("https://shop.test/a");
  // The second tab doesn't become active by being made; the listing below still marks t1.
  auto second = tab_in(chat);
  {
    std::lock_guard lock(first->state_mutex);
    first->state.title = "Say \"hi\"";
  }
  {
    std::lock_guard lock(second->state_mutex);
    // Longer than the listing allows: the text is cut to 120 characters while the structured entry
    // keeps all 200. The quotes in the first title are escaped, so a title can't end its own
    // quoting and pass for part of the listing.
    second->state.title = std::string(200, 'x');
    second->state.url = "about:blank";
  }
  auto listed = run("browser_tabs");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->content["text"],
            "Tabs in this chat's browser. The active tab is the one the other browser tools act "
            "on.\n- t1: \"Say \\\"hi\\\"\" https://shop.test/a (active)\n- t2: \"" +
                std::string(120, 'x') + "\" about:blank\n");
  EXPECT_EQ(listed->content["tabs"][1], (Json{{"active", false},
                                              {"id", "t2"},
                                              {"site", nullptr},
                                              {"title", std::string(200, 'x')},
                                              {"url", "about:blank"}}));
  EXPECT_EQ(listed->content["tabs"][0]["site"], "shop.test");
  EXPECT_EQ(refusal("browser_switch_tab", {{"tab", "t9"}}),
            "There is no tab t9 in this chat's browser; call browser_tabs to see the open tabs");
  EXPECT_EQ(refusal("browser_switch_tab", {{"tab", 2}}), "missing tab");
  // The provenance is empty because t2 shows about:blank, so no outside page was read.
  auto switched = run("browser_switch_tab", {{"tab", "t2"}});
  ASSERT_TRUE(switched.ok());
  EXPECT_EQ(switched->content["tab"], "t2");
  EXPECT_TRUE(switched->provenance.empty());
  EXPECT_EQ(refusal("browser_close_tab", {{"tab", "t9"}}),
            "There is no tab t9 in this chat's browser; call browser_tabs to see the open tabs");
  // t2 is the active tab after the switch, so closing it has to pass the role on. The remaining t1
  // becomes active, and the next tool call still has a tab to act on.
  auto closed = run("browser_close_tab", {{"tab", "t2"}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->content["tabs"].size(), 1u);
  EXPECT_EQ(closed->content["tabs"][0]["active"], true);
  // The browser is given its own target id, "T2", and not the tab name "t2" that the model uses.
  EXPECT_EQ(peer.commands("Target.closeTarget").back()["params"], (Json{{"targetId", "T2"}}));
}

TEST_F(BrowserToolCalls, HandingTheBrowserToTheUserStopsEveryTool) {
  page("https://shop.test/a");
  // A reason that isn't text doesn't stop the handover. The stock phrase "Your turn in the
  // browser" takes its place.
  auto handed = run("browser_request_user", {{"reason", 5}});
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(
      handed->content,
      (Json{{"text",
             "The browser is now with the user (Your turn in the browser). End your turn here "
             "and tell them what to do; when they hand it back and reply, take a new "
             "browser_snapshot."},
            {"url", "https://shop.test/a"}}));
  EXPECT_TRUE(manager->user_has_control(chat));
  EXPECT_EQ(refusal("browser_snapshot"), kUserHasControl);
  // Needed before the second request, since browser_request_user is itself refused while the user
  // has control.
  manager->hand_back(chat);
  auto again = run("browser_request_user", {{"reason", "  Sign in to Xero \n"}});
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->content["text"].get<std::string>().find("(Sign in to Xero)"), std::string::npos);
}

TEST_F(BrowserToolCalls, ClicksAndTypingCheckTheirCardFirst) {
  auto tab = page("https://shop.test/a");
  const std::string ref = ref_for(*tab, 42);
  taint();
  sent();
  EXPECT_EQ(refusal("browser_click", {{"ref", ref}}),
            "this click needs the user's approval on a card, and this call has none, so nothing "
            "was done. Call the tool again to ask them.");
  // The card is checked against the element as it is now, so one lookup comes first. It only
  // reads; no mouse or key command follows.
  EXPECT_EQ(sent(), std::vector<std::string>{"Accessibility.getPartialAXTree"});
  auto shown = tools::describe_target(*tab, {{"ref", ref}}, {});
  ASSERT_TRUE(shown.ok());
  // Starts from a true description and alters just site and origin, so these two are the only
  // members that can be named in the refusal.
  Json elsewhere = *shown;
  elsewhere["site"] = "other.test";
  elsewhere["origin"] = "https://other.test";
  auto refused = call("browser_click", {{"ref", ref}}, approved("browser_click", elsewhere));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "The user approved this click on other.test for a page that has changed since (its "
            "origin, site), so nothing was done. Take a new browser_snapshot and call the tool "
            "again to ask them.");
  EXPECT_TRUE(peer.commands("Input.dispatchMouseEvent").empty());
  EXPECT_EQ(refusal("browser_type", {{"ref", ref}, {"submit", true}}),
            "this text entry needs the user's approval on a card, and this call has none, so "
            "nothing was done. Call the tool again to ask them.");
  // A card built from the current page gets past the approval check, and only then is the absent
  // text noticed. The call before it lacked text as well but was refused for its card, which fixes
  // the order of the two checks.
  Json typed = *tools::describe_target(*tab, {{"ref", ref}, {"submit", true}}, {"text", "submit"});
  EXPECT_EQ(call("browser_type", {{"ref", ref}, {"submit", true}}, approved("browser_type", typed))
                .error(),
            "missing text");
}

// A project file and a page that asks for it.
struct BrowserUploadCalls : BrowserToolCalls {
  // The base constructor has already scripted the default answers. The page's host is
  // jobs.example.com, so its site, which the cards have to name, is example.com.
  BrowserUploadCalls() {
    root = fs::temp_directory_path() / ("qm-upload-call-" + Uuid::random().text());
    fs::create_directories(root);
    std::ofstream(root / "cv.pdf") << "%PDF";
    tab = page("https://jobs.example.com/apply");
    ref = ref_for(*tab, 42);
  }
  ~BrowserUploadCalls() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  // The project root is set here because the upload resolves cv.pdf against the context's scope.
  // The details are left to the test, which can pass a wrong pair or none.
  core::ToolContext card(Json details) {
    auto ctx = approved("browser_upload_file", std::move(details));
    ctx.scope.root = root.string();
    return ctx;
  }
  core::ToolContext good_card() { return card({{"path", "cv.pdf"}, {"site", "example.com"}}); }
  tools::ToolResult upload(core::ToolContext ctx) {
    return call("browser_upload_file", {{"path", "cv.pdf"}, {"ref", ref}}, std::move(ctx));
  }
  fs::path root;
  std::shared_ptr<BrowserTab> tab;
  std::string ref;
  // The parameters of the file chooser event that the scripted click raises. Null means the click
  // opens no chooser.
  Json chooser;
};

TEST_F(BrowserUploadCalls, AFileInputTakesTheFileStraightAway) {
  // DOM.describeNode lists attributes as a flat run of names and values. They are in capitals
  // here, so the test for a file input has to ignore case.
  peer.answer("DOM.describeNode", R"({"node":{"nodeName":"INPUT","attributes":["TYPE","FILE"]}})");
  sent();
  auto done = upload(good_card());
  ASSERT_TRUE(done.ok()) << done.error();
  // No mouse command appears: a file input is filled directly, and clicking it would only open a
  // chooser that then had to be caught.
  EXPECT_EQ(sent(), (std::vector<std::string>{"DOM.describeNode", "DOM.setFileInputFiles",
                                              "Page.createIsolatedWorld", "Runtime.evaluate",
                                              "Accessibility.getFullAXTree"}));
  EXPECT_EQ(peer.commands("DOM.setFileInputFiles").back()["params"],
            (Json{{"backendNodeId", 42},
                  {"files", Json::array({fs::canonical(root / "cv.pdf").string()})}}));
  EXPECT_NE(done->content["text"].get<std::string>().find(
                "- cv.pdf was attached to the page's file input.\n"),
            std::string::npos);
  peer.refuse("DOM.setFileInputFiles");
  auto refused = upload(good_card());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "The page's file field wouldn't take the file");
}

TEST_F(BrowserUploadCalls, TheChooserAClickOpensIsCaught) {
  peer.answer("DOM.describeNode", R"({"node":{"nodeName":"BUTTON"}})");
  // A 10 by 10 square whose middle is 5,5. The next answer says that the spot belongs to node 42,
  // the element itself, so the click isn't stopped as landing on something else.
  peer.answer("DOM.getContentQuads", R"({"quads":[[0,0,10,0,10,10,0,10]]})");
  peer.answer("DOM.getNodeForLocation", R"({"backendNodeId":42})");
  // The click opens a chooser for a hidden input, and later one without any.
  peer.decide([this](const Json& command) -> std::optional<std::string> {
    if (command.value("method", "") == "Input.dispatchMouseEvent" &&
        command["params"].value("type", "") == "mouseReleased" && !chooser.is_null())
      tab->handle_event(tab_peer::event("Page.fileChooserOpened", chooser));
    return std::nullopt;
  });
  chooser = {{"backendNodeId", 77}, {"mode", "selectSingle"}};
  auto done = upload(good_card());
  ASSERT_TRUE(done.ok()) << done.error();
  // The file goes to node 77, which the chooser named, and not to the clicked button, 42. Pages
  // often hide the real input behind a button.
  EXPECT_EQ(peer.commands("DOM.setFileInputFiles").back()["params"]["backendNodeId"], 77);
  {
    std::lock_guard lock(tab->state_mutex);
    // The pending mark has to be cleared once the chooser is caught, or a later chooser could be
    // taken for part of this upload.
    EXPECT_FALSE(tab->state.upload_pending);
  }
  EXPECT_TRUE(tab->take_notes().empty()) << "the caught chooser leaves no note";
  // 1.5 can't be a node id, so the chooser counts as one without a field to fill, and the model is
  // told to hand over to the user.
  chooser = {{"backendNodeId", 1.5}};
  auto odd = upload(good_card());
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error(),
            "This site's file picker isn't a file field Quenmoor can fill. Call "
            "browser_request_user so the user can choose the file.");
  chooser = nullptr;
  const auto before = clock->now();
  auto none = upload(good_card());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(),
            "Clicking " + ref +
                " didn't open a file chooser, so nothing was uploaded. Try the ref of the page's "
                "upload button, link or file field instead, or call browser_request_user so the "
                "user can choose the file.");
  // Measured on the fake clock: the tool waits 5 s for a chooser and then gives up. The upper
  // bound shows that it waits once and doesn't start over.
  EXPECT_GE(clock->now() - before, 5s);
  EXPECT_LT(clock->now() - before, 6s);
  {
    std::lock_guard lock(tab->state_mutex);
    EXPECT_FALSE(tab->state.upload_pending);
  }
}

TEST_F(BrowserUploadCalls, TheCardMustNameThisFileAndThisSite) {
  sent();
  EXPECT_EQ(upload(card({{"path", "other.pdf"}, {"site", "example.com"}})).error(),
            "Uploading cv.pdf needs the user's approval, so nothing was uploaded");
  // Three forms of no usable card give one sentence: a card for another file, a card with null
  // details and, below, no approval at all. Each is checked on an untainted chat, so uploads need
  // their card regardless.
  EXPECT_EQ(upload(card(nullptr)).error(),
            "Uploading cv.pdf needs the user's approval, so nothing was uploaded");
  auto no_record = card({});
  no_record.approval.reset();
  EXPECT_EQ(upload(no_record).error(),
            "Uploading cv.pdf needs the user's approval, so nothing was uploaded");
  EXPECT_EQ(upload(card({{"path", "cv.pdf"}, {"site", "evil.test"}})).error(),
            "The user approved sending cv.pdf to evil.test, but the page is now on example.com, so "
            "nothing was uploaded. Call browser_upload_file again to ask them about example.com.");
  // A card that names no site fails closed like one for the wrong site. The blank after "to" in
  // the sentence is the missing name.
  EXPECT_EQ(upload(card({{"path", "cv.pdf"}})).error(),
            "The user approved sending cv.pdf to , but the page is now on example.com, so nothing "
            "was uploaded. Call browser_upload_file again to ask them about example.com.");
  EXPECT_EQ(call("browser_upload_file", {{"path", "cv.pdf"}}, good_card()).error(), "missing ref");
  EXPECT_EQ(call("browser_upload_file", {{"path", "gone.pdf"}, {"ref", ref}}, good_card()).error(),
            "There is no file gone.pdf in the project");
  // Nothing reached the browser in any of the cases above, including the missing ref and the
  // missing file.
  EXPECT_TRUE(sent().empty());
  // The page moves to another site while the file input is found.
  peer.decide([this](const Json& command) -> std::optional<std::string> {
    if (command.value("method", "") == "DOM.describeNode") {
      std::lock_guard lock(tab->state_mutex);
      tab->state.url = "https://evil.test/";
    }
    return std::nullopt;
  });
  peer.answer("DOM.describeNode", R"({"node":{"nodeName":"INPUT","attributes":["type","file"]}})");
  EXPECT_EQ(upload(good_card()).error(),
            "The page left example.com before the file was attached, so nothing was uploaded");
  EXPECT_TRUE(peer.commands("DOM.setFileInputFiles").empty());
  // The tab is still on evil.test from the call before, so the same good card now fails at the
  // first check, with the sentence that names both sites.
  EXPECT_EQ(upload(good_card()).error(),
            "The user approved sending cv.pdf to example.com, but the page is now on evil.test, so "
            "nothing was uploaded. Call browser_upload_file again to ask them about evil.test.");
  {
    std::lock_guard lock(tab->state_mutex);
    tab->state.url = "about:blank";
  }
  EXPECT_EQ(upload(good_card()).error(),
            "The browser isn't showing a web page, so there is nowhere to upload to");
}

}  // namespace
}  // namespace qm::browser::calls_test
