/*
 * Checks which requests a tab lets through and what the agent is told about the refused ones.
 * Browser events go in through handle_event, or through the peer's connection where the session
 * matters; decisions come back as a bool from the tab's check methods or as Fetch commands the
 * peer received. Main-frame requests, frame requests and responses each follow rules of their own.
 * An unapproved site opens only when the user holds the browser and the press in the pane agrees
 * with both of the browser's reports, in which case the site becomes approved.
 */
#include <gtest/gtest.h>

#include "tab_peer.h"

namespace qm::browser::tab_interception_test {
namespace {

using tab_peer::event;

struct BrowserInterception : tab_peer::TabsFixture {
  void SetUp() override { tab = tab_in(chat, true); }
  // Taking the notes also empties them, so each check sees only what came since the one before.
  std::vector<std::string> notes() { return tab->take_notes(); }
  // A page-gesture click the browser reported in its three ways.
  void users_click(const std::string& url, const std::string& reason = "anchorClick",
                   const std::string& initiator = "other") {
    // The requested navigation is reported first because the network request is then compared with
    // it. N1 is the id later given to on_request_paused, which ties the paused request to this
    // click.
    tab->handle_event(event("Page.frameRequestedNavigation",
                            {{"frameId", tab->target_id}, {"reason", reason}, {"url", url}}));
    tab->handle_event(event("Network.requestWillBeSent", {{"requestId", "N1"},
                                                          {"type", "Document"},
                                                          {"frameId", tab->target_id},
                                                          {"hasUserGesture", true},
                                                          {"initiator", {{"type", initiator}}},
                                                          {"request", {{"url", url}}}}));
  }
  // Records the press as the chat's expected navigation, the third thing a user's navigation has
  // to agree with besides the two events of users_click.
  void expect_press(Activation activation) {
    std::lock_guard lock(manager->chats_mutex);
    manager->chats[chat].expected_navigation = std::move(activation);
  }
  std::shared_ptr<BrowserTab> tab;
};

TEST_F(BrowserInterception, MainFrameRequestsFollowTheDecisionTableRowByRow) {
  manager->approve_site(chat, "example.com");
  const std::string unapproved_note =
      "Navigation to https://other.org/a was blocked: other.org isn't approved for this chat. "
      "Call browser_open with that URL to ask the user.";
  struct Row {
    std::string url;
    bool allowed;
    std::vector<std::string> notes;
  };
  const std::vector<Row> rows = {
      {"http://[::1", false, {}},
      {"data:text/html,hi", true, {}},
      {"blob:https://example.com/1", true, {}},
      {"about:blank", true, {}},
      // Other schemes reach files or the browser itself: refused, with a note.
      {"file:///etc/passwd",
       false,
       {"Navigation to file:///etc/passwd was blocked: only http and https pages can be "
        "opened."}},
      {"chrome://settings",
       false,
       {"Navigation to chrome://settings was blocked: only http and https pages can be opened."}},
      {"view-source:https://example.com/",
       false,
       {"Navigation to view-source:https://example.com/ was blocked: only http and https pages "
        "can be opened."}},
      {"http://localhost:8080/",
       false,
       {"Navigation to http://localhost:8080/ was blocked: local network addresses can't be "
        "opened."}},
      {"http://printer.local/",
       false,
       {"Navigation to http://printer.local/ was blocked: local "
        "network addresses can't be opened."}},
      {"http://intranet/",
       false,
       {"Navigation to http://intranet/ was blocked: local network "
        "addresses can't be opened."}},
      {"http://10.0.0.5/",
       false,
       {"Navigation to http://10.0.0.5/ was blocked: local network "
        "addresses can't be opened."}},
      {"https://www.example.com/page", true, {}},
      {"https://other.org/a", false, {unapproved_note}},
  };
  for (const auto& row : rows) {
    // No event mentions N9, so no row can pass as a user's click.
    EXPECT_EQ(tab->on_request_paused(row.url, false, "N9"), row.allowed) << row.url;
    EXPECT_EQ(notes(), row.notes) << row.url;
  }
  // A local host stays refused even when its site was approved.
  manager->approve_site(chat, "10.0.0.5");
  EXPECT_FALSE(tab->on_request_paused("http://10.0.0.5/", false, "N9"));
  EXPECT_EQ(notes().size(), 1u);
}

TEST_F(BrowserInterception, OnlyTheUsersOwnClickUnderTheirControlApprovesItsSite) {
  const std::string url = "https://shop.example.net/item";
  // Agent in control: the same click is refused with the note.
  expect_press({Activation::Kind::link, url, false});
  users_click(url);
  // The press and both events agree here, so only who holds the browser decides.
  EXPECT_FALSE(tab->on_request_paused(url, false, "N1"));
  EXPECT_EQ(notes().size(), 1u);
  // The user in control: approved and allowed.
  set_control(chat, true);
  // Press and click are repeated so that this decision doesn't rest on what the previous one left
  // behind.
  expect_press({Activation::Kind::link, url, false});
  users_click(url);
  EXPECT_TRUE(tab->on_request_paused(url, false, "N1"));
  // The click was on shop.example.net, but the approval is for its site, example.net.
  EXPECT_TRUE(manager->site_approved(chat, "example.net"));
  EXPECT_TRUE(notes().empty());
}

TEST_F(BrowserInterception, ANavigationThatDisagreesWithAnyReportIsNotTheUsers) {
  set_control(chat, true);
  const std::string url = "https://shop.example.net/item";
  // Each case breaks one agreement and leaves the others in place; redirect is passed straight to
  // on_request_paused.
  struct Case {
    const char* name;
    std::function<void()> before;
    bool redirect = false;
  };
  const std::vector<Case> cases = {
      {"no press in the pane", [&] { users_click(url); }},
      {"a press that led elsewhere",
       [&] {
         // The press named another page of the same site: a matching site isn't enough, the
         // address has to match.
         expect_press({Activation::Kind::link, "https://shop.example.net/other", false});
         users_click(url);
       }},
      {"a script's navigation",
       [&] {
         expect_press({Activation::Kind::link, url, false});
         users_click(url, "anchorClick", "script");
       }},
      {"a redirect after the click",
       [&] {
         expect_press({Activation::Kind::link, url, false});
         users_click(url);
       },
       true},
  };
  // The cases share one chat and one tab, so an approval made in one of them would let the next
  // through and fail its check.
  for (const auto& c : cases) {
    c.before();
    EXPECT_FALSE(tab->on_request_paused(url, c.redirect, "N1")) << c.name;
    EXPECT_EQ(notes().size(), 1u) << c.name;
  }
  EXPECT_FALSE(manager->site_approved(chat, "example.net"));
  // The first decision consumed the press even though it did not match.
  std::lock_guard lock(manager->chats_mutex);
  EXPECT_FALSE(manager->chats[chat].expected_navigation.has_value());
}

TEST_F(BrowserInterception, FormsCompareTheirAddressesAsTheirMethodSends) {
  // The flag true marks a GET form. Such a form puts its fields in the query, so query and
  // fragment are left out of the comparison and /s matches /s?q=1#top.
  EXPECT_TRUE(navigation_reason_matches({Activation::Kind::form, "https://a.com/s", true},
                                        "https://a.com/s?q=1#top", "formSubmissionGet"));
  // The reported reason must fit the form's method; a POST report for a GET form fails even though
  // the address would match.
  EXPECT_FALSE(navigation_reason_matches({Activation::Kind::form, "https://a.com/s", true},
                                         "https://a.com/s?q=1", "formSubmissionPost"));
  // A POST form keeps the query of its own address, so x=1 has to be there on both sides; only the
  // fragment is ignored.
  EXPECT_TRUE(navigation_reason_matches({Activation::Kind::form, "https://a.com/s?x=1", false},
                                        "https://a.com/s?x=1#f", "formSubmissionPost"));
  EXPECT_FALSE(navigation_reason_matches({Activation::Kind::form, "https://a.com/s", false},
                                         "https://a.com/s?x=1", "formSubmissionPost"));
  // Reasons are compared exactly, capitals included.
  EXPECT_FALSE(navigation_reason_matches({Activation::Kind::link, "https://a.com/", false},
                                         "https://a.com/", "AnchorClick"));
  EXPECT_FALSE(navigation_reason_matches({Activation::Kind::link, "https://a.com/", false},
                                         "::::", "anchorClick"));
}

TEST_F(BrowserInterception, FramesAndResponsesHaveTheirOwnRows) {
  manager->approve_site(chat, "example.com");
  // As in the main frame, an address that can't be parsed is refused without a note, which the
  // empty notes below confirm.
  EXPECT_FALSE(tab->check_subframe_request("%%"));
  EXPECT_TRUE(tab->check_subframe_request("about:srcdoc"));
  EXPECT_TRUE(notes().empty());
  EXPECT_FALSE(tab->check_subframe_request("file:///etc/hosts"));
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "A frame in the page tried to load file:///etc/hosts, which was blocked: "
                         "only http and https pages can be opened."}));
  EXPECT_TRUE(tab->check_subframe_request("https://cdn.example.com/f"));
  // The note will name the site, tracker.io, and not the host; unlike the main-frame note it
  // doesn't suggest browser_open, since this is only a part of the page.
  EXPECT_FALSE(tab->check_subframe_request("https://ads.tracker.io/f"));
  EXPECT_FALSE(tab->check_subframe_request("http://192.168.1.1/"));
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "A frame in the page tried to load https://ads.tracker.io/f, which was "
                         "blocked: tracker.io isn't approved for this chat.",
                         "A frame in the page tried to load http://192.168.1.1/, which was "
                         "blocked: local network addresses can't be opened."}));
  // Response stage: an address-space entry blocks, once.
  tab->handle_event(event("Network.responseReceivedExtraInfo",
                          {{"requestId", "R1"}, {"resourceIPAddressSpace", "Private"}}));
  tab->handle_event(event("Network.responseReceivedExtraInfo",
                          {{"requestId", "R2"}, {"resourceIPAddressSpace", "Public"}}));
  // A number is no address space, so like "Public" it leaves the request free to pass.
  tab->handle_event(event("Network.responseReceivedExtraInfo",
                          {{"requestId", "R3"}, {"resourceIPAddressSpace", 7}}));
  EXPECT_TRUE(tab->check_navigation_request("https://www.example.com/", "R2"));
  EXPECT_TRUE(tab->check_navigation_request("https://www.example.com/", "R3"));
  // The site is approved, yet the private address wins: approval is given to a name, and a name
  // can resolve to any machine.
  EXPECT_FALSE(tab->check_navigation_request("https://www.example.com/", "R1"));
  EXPECT_EQ(notes(), (std::vector<std::string>{
                         "https://www.example.com/ was blocked: its server answered from a local "
                         "network address (Private), which this chat's browser never opens."}));
  // The refusal used up the entry of R1, so the same id now passes.
  EXPECT_TRUE(tab->check_navigation_request("https://www.example.com/", "R1"));
  // A finished request's entry goes with it.
  tab->handle_event(event("Network.responseReceivedExtraInfo",
                          {{"requestId", "R4"}, {"resourceIPAddressSpace", "Local"}}));
  // Without this clean-up the "Local" entry of R4 would block the check below, and entries of
  // finished requests would pile up.
  tab->handle_event(event("Network.loadingFinished", {{"requestId", "R4"}}));
  EXPECT_TRUE(tab->check_navigation_request("https://www.example.com/", "R4"));
}

TEST_F(BrowserInterception, PausedRequestsAreAnsweredOnTheSessionTheyCameOn) {
  manager->approve_site(chat, "example.com");
  // The frame id is the tab's own target id, which makes this a main-frame request; F2 below names
  // another frame and gets the frame decisions.
  tab->handle_event(event("Fetch.requestPaused", {{"requestId", "F1"},
                                                  {"frameId", tab->target_id},
                                                  {"networkId", "N1"},
                                                  {"request", {{"url", "https://example.com/"}}}}));
  tab->handle_event(event(
      "Fetch.requestPaused",
      {{"requestId", "F2"}, {"frameId", "child"}, {"request", {{"url", "https://evil.io/"}}}}));
  cdp::Event child =
      event("Fetch.requestPaused", {{"requestId", {{"odd", "id"}}},
                                    {"frameId", "child"},
                                    {"request", {{"url", "https://example.com/x"}}}});
  // An attached frame speaks on its own session, and its paused request has to be answered there.
  // Its request id is an object, to show that ids are sent back exactly as they came.
  child.session = "CHILD";
  tab->handle_event(child);
  // Hostile shapes: every field of the wrong type takes its default.
  for (const char* params : {R"({})", R"({"request":7,"frameId":[1]})",
                             R"({"requestId":null,"request":{"url":{}}})", R"([])", R"("x")"}) {
    auto parsed = parse_strict_json(params);
    ASSERT_TRUE(parsed.ok());
    // Each malformed event still needs an answer, because a paused request waits until it gets
    // one; with no usable address the answer is a refusal.
    tab->handle_event(event("Fetch.requestPaused", *parsed));
  }
  // Two continue, F1 and the child's; six fail, F2 and the five malformed ones.
  const auto continued = peer.await("Fetch.continueRequest", 2);
  const auto failed = peer.await("Fetch.failRequest", 6);
  ASSERT_EQ(continued.size(), 2u);
  EXPECT_EQ(continued[0]["params"], Json({{"requestId", "F1"}}));
  EXPECT_EQ(continued[0]["sessionId"], tab->session_id);
  EXPECT_EQ(continued[1]["params"]["requestId"], Json({{"odd", "id"}}));
  EXPECT_EQ(continued[1]["sessionId"], "CHILD");
  ASSERT_EQ(failed.size(), 6u);
  EXPECT_EQ(failed[0]["params"], Json({{"errorReason", "Aborted"}, {"requestId", "F2"}}));
}

// The host was never approved and N1 has no address-space entry. The response check doesn't ask
// for approval, so it finds nothing to refuse, even with the last argument marking the response as
// failed.
TEST_F(BrowserInterception, AFailedResponseWithoutARefusalOfItsHostContinues) {
  // Without a refusal of its host, a failed response continues: the browser
  // shows its own error page.
  EXPECT_TRUE(tab->check_navigation_request("https://private.example/", "N1", true));
  EXPECT_TRUE(notes().empty());
}

TEST_F(BrowserInterception, NavigationHistoryAndRequestedNavigations) {
  const Json history = {
      {"currentIndex", 1},
      {"entries", {{{"url", "about:blank"}}, {{"url", "https://a.com/"}, {"title", "A"}}}}};
  // From index 1, offset -1 gives entry 0, which is about:blank and isn't offered as a place to
  // go; offset 1 gives index 2, past the end.
  EXPECT_EQ(parse_navigation_history(history, -1), std::nullopt);
  EXPECT_EQ(parse_navigation_history(history, 1), std::nullopt);
  EXPECT_EQ(parse_navigation_history(history, 0)->value("title", ""), "A");
  // Both offsets are tried on each text because the largest 64-bit index would overflow when 1 is
  // added to it. Negative, fractional and text indexes and missing entries give nothing either.
  for (const char* bad : {R"({"currentIndex":-1,"entries":[{}]})", R"({"currentIndex":1.5})",
                          R"({"currentIndex":"0","entries":[{}]})", R"({"currentIndex":0})",
                          R"({"currentIndex":9223372036854775807,"entries":[]})", R"([])"}) {
    auto parsed = parse_strict_json(bad);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parse_navigation_history(*parsed, 1), std::nullopt) << bad;
    EXPECT_EQ(parse_navigation_history(*parsed, -1), std::nullopt) << bad;
  }
  EXPECT_EQ(url_without_fragment("https://a.com/x#y#z"), "https://a.com/x");
  const RequestedNavigation requested{"https://a.com/x", "anchorClick"};
  const Json params = {{"request", {{"url", "https://a.com/x#frag"}}},
                       {"hasUserGesture", true},
                       {"initiator", {{"type", "other"}}}};
  EXPECT_TRUE(matches_requested_navigation(params, requested));
  EXPECT_FALSE(matches_requested_navigation(params, std::nullopt));
  EXPECT_FALSE(
      matches_requested_navigation(params, RequestedNavigation{"https://a.com/x", "reload"}));
  // The gesture has to be a JSON true; the text "true" doesn't count.
  Json gesture_text = params;
  gesture_text["hasUserGesture"] = "true";
  EXPECT_FALSE(matches_requested_navigation(gesture_text, requested));
  // A document request after a redirect is never the page's own.
  tab->handle_event(
      event("Page.frameRequestedNavigation",
            {{"frameId", tab->target_id}, {"reason", "anchorClick"}, {"url", "https://a.com/x"}}));
  // The fields that matched above are kept, so only redirectResponse can make the difference.
  Json redirected = params;
  redirected.update({{"requestId", "N1"},
                     {"type", "Document"},
                     {"frameId", tab->target_id},
                     {"redirectResponse", Json::object()}});
  tab->handle_event(event("Network.requestWillBeSent", redirected));
  std::lock_guard lock(tab->state_mutex);
  EXPECT_FALSE(tab->state.page_navigation.has_value());
  // The requested navigation is cleared even without a match, so a later request can't be paired
  // with it.
  EXPECT_FALSE(tab->state.requested_navigation.has_value());
}

TEST_F(BrowserInterception, AFrameOfAnotherSiteIsHeldByTheTabsOwnRules) {
  // waitingForDebugger means that the browser holds the frame until it is told to run, which gives
  // the tab time to set its rules.
  auto frame_attached = [&](const std::string& target, const std::string& session) {
    tab->handle_event(event("Target.attachedToTarget",
                            {{"sessionId", session},
                             {"targetInfo", {{"targetId", target}, {"type", "iframe"}}},
                             {"waitingForDebugger", true}}));
  };
  frame_attached("F1", "CS1");
  const auto resumed = peer.await("Runtime.runIfWaitingForDebugger");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0]["sessionId"], "CS1");
  // Collects this session's commands in the order sent. The order matters: interception must be on
  // before the frame is let run, or its first requests would go unchecked.
  std::vector<std::string> set_up;
  for (const auto& command : peer.commands())
    if (command.value("sessionId", "") == "CS1") set_up.push_back(command.value("method", ""));
  EXPECT_EQ(set_up,
            (std::vector<std::string>{"Fetch.enable", "Network.enable", "Target.setAutoAttach",
                                      "Runtime.runIfWaitingForDebugger"}));
  // Its requests get the frame decisions, answered on its own session.
  peer.send_event(
      "Fetch.requestPaused",
      {{"requestId", "X"}, {"frameId", "F1"}, {"request", {{"url", "https://evil.io/"}}}}, "CS1");
  const auto failed = peer.await("Fetch.failRequest");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["sessionId"], "CS1");
  EXPECT_EQ(notes(), std::vector<std::string>{"A frame in the page tried to load "
                                              "https://evil.io/, which was blocked: evil.io isn't "
                                              "approved for this chat."});
  // A pop-up the frame opens belongs to the tab.
  EXPECT_EQ(manager->tab_by_target("F1", true), tab);
  // Without the flag only a tab's own target is found, so a frame isn't mistaken for a tab.
  EXPECT_EQ(manager->tab_by_target("F1"), nullptr);
  // A frame whose rules could not be set never runs.
  peer.refuse("Fetch.enable");
  frame_attached("F2", "CS2");
  // The first of the two was for CS1. The set-up of CS2 goes on to this command although its
  // Fetch.enable was refused.
  peer.await("Target.setAutoAttach", 2);
  // Its events are read only once its set-up was decided.
  peer.send_event(
      "Fetch.requestPaused",
      {{"requestId", "Y"}, {"frameId", "F2"}, {"request", {{"url", "https://evil.io/"}}}}, "CS2");
  EXPECT_EQ(peer.await("Fetch.failRequest", 2).size(), 2u);
  // Still only the resume of CS1. The refusal of Y has arrived by now, and that comes only after
  // the set-up was decided, so a resume for CS2 would have been sent already.
  EXPECT_EQ(peer.commands("Runtime.runIfWaitingForDebugger").size(), 1u);
  // Retiring the tab ends the frames' streams too.
  manager->show_active_tab(tab);
  std::lock_guard lock(tab->state_mutex);
  EXPECT_TRUE(tab->state.child_sessions.empty());
}

}  // namespace
}  // namespace qm::browser::tab_interception_test
