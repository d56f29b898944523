// What the pane's input sends the page, exactly, on a scripted browser:
// hostile numbers, texts and kinds each meet their clamp, cap or sentence,
// and the agent's browser gets nothing.
#include <gtest/gtest.h>

#include "browser/manager.h"
#include "desktop/browser/pane_commands.h"
#include "testing/browser/answering_peer.h"

namespace qm::desktop::browser_pane_input_test {
namespace {

using qm::testing::browser::AnsweringPeer;

// Folds both outcomes into one string so a single comparison covers them. A success with no answer
// dumps as "null", and a failure carries the "error: " prefix, so the two can't be mistaken for
// each other.
std::string text_of(const PaneOutcome& outcome) {
  return outcome.ok() ? outcome.value().dump() : "error: " + outcome.error();
}

// Members are built in this order and destroyed in reverse: the pane is constructed from the
// manager, so the manager must stay declared above it.
struct PaneInputTest : ::testing::Test {
  browser::BrowserManager manager;
  AnsweringPeer peer{browser::steady_cdp_clock()};
  BrowserPane pane{manager, nullptr};
  Uuid chat = Uuid::random();
  std::shared_ptr<browser::BrowserTab> tab;

  // Registers a tab on the scripted connection, makes it the chat's active one and hands it to the
  // user.
  void SetUp() override {
    auto reserved = manager.reserve_tab(chat);
    ASSERT_TRUE(reserved.ok());
    tab = std::make_shared<browser::BrowserTab>(manager, reserved->first, "T", "S", peer.connection,
                                                chat, reserved->second, std::nullopt);
    ASSERT_TRUE(
        manager.register_tab(chat, reserved->second, std::pair{tab, browser::SetUpCalls{}}).ok());
    {
      // The lock ends with this block, so hand_to_user runs with the mutex free.
      std::lock_guard lock(manager.chats_mutex);
      manager.chats[chat].active_tab_id = tab->id;
    }
    // Input reaches the page while the user holds the browser; without this step the pane would
    // answer "null" and send nothing, as the second test shows after hand_back.
    manager.hand_to_user(chat);
  }
  // The params of the last command of `method` after the event.
  Json sent(const Json& event, const std::string& method) {
    // Events given here must be accepted. EXPECT lets the helper carry on and still return a value
    // when one isn't.
    EXPECT_EQ(text_of(pane.input(chat.text(), event)), "null");
    auto commands = peer.commands(method);
    // The peer keeps earlier commands, hence the last one. With none sent the result is a null
    // Json, which fails the comparison instead of reading the back of an empty vector.
    return commands.empty() ? Json() : commands.back()["params"];
  }
};

TEST_F(PaneInputTest, NumbersTextsAndNamesAreBounded) {
  // Numbers stop at the nearest bound: x 1e300 becomes 1280, y -3.5 becomes 0, deltaX -1e9 becomes
  // -5000. The largest uint64 must end at the upper bound (buttons 7, clickCount 3); read as a
  // signed number it would be -1 and fall to 0. A string delta counts as 0 and the button "back"
  // as "none".
  const Json mouse = sent({{"kind", "mouse"},
                           {"type", "mouseMoved"},
                           {"x", 1e300},
                           {"y", -3.5},
                           {"button", "back"},
                           {"buttons", 18446744073709551615ull},
                           {"clickCount", 18446744073709551615ull},
                           {"deltaX", -1e9},
                           {"deltaY", "12"},
                           {"modifiers", 255}},
                          "Input.dispatchMouseEvent");
  EXPECT_EQ(mouse, Json({{"type", "mouseMoved"},
                         {"x", 1280.0},
                         {"y", 0.0},
                         {"button", "none"},
                         {"buttons", 7},
                         {"clickCount", 3},
                         {"deltaX", -5000.0},
                         {"deltaY", 0.0},
                         {"modifiers", 15}}));
  // A float isn't taken as an integer even when it is whole, so buttons 3.0 gives 0. Modifiers -2
  // gives 0 because the value is clamped; masking with 15 would have given 14.
  const Json floats =
      sent({{"kind", "mouse"}, {"type", "mouseMoved"}, {"buttons", 3.0}, {"modifiers", -2}},
           "Input.dispatchMouseEvent");
  EXPECT_EQ(floats["buttons"], 0);
  EXPECT_EQ(floats["modifiers"], 0);

  const std::string long_name(40, 'k');
  // The 40-letter name is cut to 32, the numeric code becomes an empty string and keyCode 300
  // stops at 255. The emoji is one character in four bytes and passes whole into both text fields.
  // The command "delete" leaves no "commands" entry.
  const Json key = sent({{"kind", "key"},
                         {"type", "rawKeyDown"},
                         {"key", long_name},
                         {"code", 12},
                         {"keyCode", 300},
                         {"text", "\xF0\x9F\x98\x80"},
                         {"command", "delete"}},
                        "Input.dispatchKeyEvent");
  EXPECT_EQ(key, Json({{"type", "rawKeyDown"},
                       {"key", std::string(32, 'k')},
                       {"code", ""},
                       {"windowsVirtualKeyCode", 255},
                       {"modifiers", 0},
                       {"text", "\xF0\x9F\x98\x80"},
                       {"unmodifiedText", "\xF0\x9F\x98\x80"}}));
  // An accepted command goes out as a one-entry list, and the text "ab" leaves neither text field
  // behind. Missing fields arrive as empty strings and zeros.
  EXPECT_EQ(sent({{"kind", "key"}, {"type", "keyDown"}, {"command", "selectAll"}, {"text", "ab"}},
                 "Input.dispatchKeyEvent"),
            Json({{"type", "keyDown"},
                  {"key", ""},
                  {"code", ""},
                  {"windowsVirtualKeyCode", 0},
                  {"modifiers", 0},
                  {"commands", {"selectAll"}}}));

  // 20,000 astral characters: 10,000 of them, whole.
  std::string astral;
  for (int i = 0; i < 20'000; ++i) astral += "\xF0\x9F\x98\x80";
  // Each character takes 4 bytes in UTF-8 and 2 units in UTF-16, so the 10,000 kept are 40,000
  // bytes or 20,000 units, and the cut falls between two characters.
  EXPECT_EQ(sent({{"kind", "text"}, {"text", astral}}, "Input.insertText")["text"],
            astral.substr(0, 40'000));
  // Text of the wrong type is sent as an empty string, not refused.
  EXPECT_EQ(sent({{"kind", "text"}, {"text", 5}}, "Input.insertText")["text"], "");
  // Selection offsets count UTF-16 units: two emoji are 4 units, so 6 and 10 both stop at 4.
  // Counted in bytes, 6 would have fitted within the 8.
  EXPECT_EQ(sent({{"kind", "compose"},
                  {"text", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
                  {"selectionStart", 6},
                  {"selectionEnd", 10}},
                 "Input.imeSetComposition"),
            Json({{"text", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
                  {"selectionStart", 4},
                  {"selectionEnd", 4}}));
  // The missing selectionEnd falls at the end of the text after its cut, 1000 and not 1500.
  EXPECT_EQ(
      sent({{"kind", "compose"}, {"text", std::string(1500, 'c')}, {"selectionStart", 2}},
           "Input.imeSetComposition"),
      Json({{"text", std::string(1000, 'c')}, {"selectionStart", 2}, {"selectionEnd", 1000}}));
}

TEST_F(PaneInputTest, UnknownKindsAndTypesAndTheAgentsBrowserSendNothing) {
  // The array has no "kind" to look up and the 7 is no string, yet both get the ordinary sentence
  // instead of throwing. The trailing space in "mousePressed " shows that types are matched
  // exactly.
  for (const auto& [event, error] : std::vector<std::pair<Json, std::string>>{
           {{{"kind", "touch"}}, "unknown input event"},
           {Json::array({1, 2}), "unknown input event"},
           {{{"kind", 7}}, "unknown input event"},
           {{{"kind", "mouse"}, {"type", "mousePressed "}}, "unknown mouse event"},
           {{{"kind", "key"}, {"type", "keypress"}}, "unknown key event"},
       }) {
    EXPECT_EQ(text_of(pane.input(chat.text(), event)), "error: " + error) << event.dump();
  }
  // Checked once after the loop, so it covers every row above.
  EXPECT_TRUE(peer.commands().empty());
  EXPECT_FALSE(pane.input("6f1c2a9e", Json::object()).ok());
  // From here the agent holds the browser. Input is then dropped quietly: the answer is "null",
  // not an error, and a chat with no browser gets the same.
  manager.hand_back(chat);
  EXPECT_EQ(text_of(pane.input(chat.text(), {{"kind", "text"}, {"text", "x"}})), "null");
  EXPECT_EQ(text_of(pane.input(Uuid::random().text(), {{"kind", "text"}, {"text", "x"}})), "null");
  EXPECT_TRUE(peer.commands().empty());
}

TEST_F(PaneInputTest, APressWhoseHitTestFailsStillReachesThePageAndClearsTheActivation) {
  {
    // Plants an activation left over from an earlier click, so the end of the test can see it go.
    std::lock_guard lock(manager.chats_mutex);
    manager.chats[chat].expected_navigation =
        browser::Activation{browser::Activation::Kind::link, "https://a.test/", false};
  }
  // The press asks which node lies under the pointer; this makes that question fail.
  peer.refuse("DOM.getNodeForLocation");
  EXPECT_EQ(
      text_of(pane.input(chat.text(),
                         {{"kind", "mouse"}, {"type", "mousePressed"}, {"x", -20}, {"y", 5000}})),
      "null");
  // The hit test uses the clamped point as well: x -20 becomes 0 and y 5000 becomes 800.
  const auto hit = peer.commands("DOM.getNodeForLocation");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0]["params"], Json({{"x", 0},
                                    {"y", 800},
                                    {"includeUserAgentShadowDOM", false},
                                    {"ignorePointerEventsNone", true}}));
  EXPECT_EQ(peer.commands("Input.dispatchMouseEvent").size(), 1u);
  // DOM.disable is still sent when the lookup between fails.
  EXPECT_EQ(peer.commands("DOM.disable").size(), 1u);
  std::lock_guard lock(manager.chats_mutex);
  // The old link must not outlive a press whose own target is unknown, or a later navigation could
  // be matched to the wrong click.
  EXPECT_EQ(manager.chats[chat].expected_navigation, std::nullopt);
}

}  // namespace
}  // namespace qm::desktop::browser_pane_input_test
