// The browser pane's commands through the dispatcher on real headless
// chromium: fixture sites under public-looking names, a page that records
// what input it gets, a recording channel in place of the pane, and a
// file dialog the test answers. One browser serves every case here.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "browser/manager.h"
#include "desktop/browser/pane_commands.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "fake_http/fake_http.h"
#include "testing/browser/egress_doubles.h"
#include "testing/browser/shared_world.h"
#include "testing/browser/test_browser.h"

namespace qm::desktop::browser_pane_live_test {
namespace {

using qm::testing::FakeHttp;
using qm::testing::FakeReply;
using qm::testing::FakeRequest;
using qm::testing::browser::eventually;
using qm::testing::browser::ip;
using qm::testing::browser::NameTable;
using qm::testing::browser::TestBrowser;
using qm::testing::browser::TestNetDialer;

// This address is from a range reserved for documentation. It looks public to the browser's
// address checks, while the dialer leads it to the local fake server.
const browser::IpAddress kShop = ip("203.0.113.10");

// The pane's channel: every message in order, pictures marked as such.
class PaneChannel final : public Channel {
 public:
  // For a picture, text holds the raw image bytes; otherwise it holds the JSON as sent.
  struct Message {
    bool picture = false;
    std::string text;
  };
  bool send(const Json& message) override { return send_text(message.dump()); }
  // Reports every message as delivered, so the pane never sees a closed channel here. The lock is
  // needed because messages can arrive while the test's thread is reading.
  bool send_text(const std::string& json_text) override {
    std::lock_guard lock(mutex);
    messages.push_back({false, json_text});
    return true;
  }
  bool send_bytes(std::vector<uint8_t> bytes) override {
    std::lock_guard lock(mutex);
    messages.push_back({true, std::string(bytes.begin(), bytes.end())});
    return true;
  }
  // Copies the list under the lock and leaves it in place, so each call sees everything since the
  // channel was made, not just what is new.
  std::vector<Message> taken() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::vector<Json> states() {
    std::vector<Json> out;
    for (const auto& m : taken())
      if (!m.picture) out.push_back(Json::parse(m.text));
    return out;
  }
  size_t pictures() {
    size_t n = 0;
    for (const auto& m : taken()) n += m.picture ? 1 : 0;
    return n;
  }
  std::mutex mutex;
  std::vector<Message> messages;
};

// Hands the dispatcher a recording channel for each id it is asked for, and drops emitted events.
class TestApp final : public App {
 public:
  // The first request for an id makes its channel and later ones get the same one, so a test can
  // look it up before or after the command that uses it.
  std::shared_ptr<Channel> channel(uint64_t id) override {
    std::lock_guard lock(mutex);
    auto& slot = channels[id];
    if (!slot) slot = std::make_shared<PaneChannel>();
    return slot;
  }
  // The cast holds because channel() stores nothing but PaneChannel. It takes the lock itself, so
  // don't call this with the mutex held.
  std::shared_ptr<PaneChannel> pane(uint64_t id) {
    return std::static_pointer_cast<PaneChannel>(channel(id));
  }
  void emit(std::string_view, const Json&) override {}
  std::mutex mutex;
  std::map<uint64_t, std::shared_ptr<Channel>> channels;
};

// The native dialog: records what it was asked and answers when told.
class AnsweredDialogs final : public FileDialogs {
 public:
  // Returns at once and keeps the callback, so the dialog counts as open until the test calls
  // answer().
  void open(FileDialogRequest request, std::function<void(PickedFiles)> done) override {
    std::lock_guard lock(mutex);
    asked.push_back(std::move(request));
    waiting.push_back(std::move(done));
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return asked.size();
  }
  // Closes the oldest open dialog with these picks.
  void answer(PickedFiles files) {
    // The callback is moved out under the lock and run after it is released. Run under the lock, a
    // callback that led to another open() would deadlock on this mutex.
    std::function<void(PickedFiles)> done;
    {
      std::lock_guard lock(mutex);
      // A failed ASSERT returns from this function, so nothing is taken from an empty list.
      ASSERT_FALSE(waiting.empty());
      done = std::move(waiting.front());
      waiting.erase(waiting.begin());
    }
    done(std::move(files));
  }
  std::mutex mutex;
  // Grows for the whole run and is never trimmed, unlike waiting, so tests compare counts with an
  // earlier one instead of with zero.
  std::vector<FileDialogRequest> asked;
  std::vector<std::function<void(PickedFiles)>> waiting;
};

// Turns one command's answer into a future. It can be answered only once: a second set_value on
// the promise throws.
class Collect final : public Responder {
 public:
  void answer(Answer a) override { promise.set_value(std::move(a)); }
  std::promise<Answer> promise;
};

// Fixed positions and a zero margin let tests aim by coordinates, and the 3000px height gives the
// wheel something to scroll. The listeners sit on the window in the capture phase, so they record
// an event before any element handles it. The form's field lies two shadow roots deep, where
// document.activeElement names only the outer host, so the script keeps a direct reference to it
// in window.deep.
constexpr const char* kInputPage = R"(<!doctype html><title>Input</title>
<style>body{margin:0;height:3000px} .at{position:absolute;margin:0;display:block}</style>
<a id="link" class="at" href="https://other.test/" style="left:0;top:0;width:300px;height:100px">away</a>
<input id="field" class="at" style="left:0;top:200px;width:300px">
<div id="outer" class="at" style="left:0;top:300px"></div>
<input type="file" id="one" accept=".pdf,image/png" class="at" style="left:0;top:400px">
<input type="file" id="many" multiple class="at" style="left:0;top:440px">
<script>
window.events = [];
const record = (e) => {
  const row = {type: e.type, target: e.target && e.target.id};
  if (e.type === 'mousedown') Object.assign(row, {x: e.clientX, y: e.clientY, detail: e.detail, buttons: e.buttons});
  if (e.type === 'wheel') Object.assign(row, {deltaY: e.deltaY});
  if (e.type === 'keydown') Object.assign(row, {key: e.key, keyCode: e.keyCode});
  events.push(row);
};
for (const type of ['mousedown', 'wheel', 'keydown']) window.addEventListener(type, record, true);
const outer = document.getElementById('outer').attachShadow({mode: 'open'});
outer.innerHTML = '<div id="inner"></div>';
const inner = outer.getElementById('inner').attachShadow({mode: 'open'});
inner.innerHTML = '<form action="https://third.test/sent"><input id="deep" name="q"></form>';
window.deep = inner.getElementById('deep');
</script>)";

// What the cases share. Members are built in this order and destroyed in reverse, so the name
// table and dialer must stay above the browser that uses them, and the browser and dialogs above
// the pane.
struct World {
  // One TLS server answers for all three names, so moving between sites needs no second server.
  FakeHttp shop{
      FakeHttp::Options{.tls = true, .server_names = {"shop.test", "other.test", "third.test"}}};
  NameTable names;
  TestNetDialer dialer;
  TestBrowser browser{names.resolver(), dialer.dialer()};
  Runtime runtime;
  TestApp app;
  ManagedState state;
  std::shared_ptr<AnsweredDialogs> dialogs = std::make_shared<AnsweredDialogs>();
  std::shared_ptr<BrowserPane> pane = std::make_shared<BrowserPane>(browser.manager(), dialogs);
  Dispatcher dispatcher{app, state, runtime};
  // A page whose answer waits until the test lets it go.
  std::mutex slow_mutex;
  std::condition_variable slow_cv;
  // Set once and never reset, so only the first load of /slow in the process is held back.
  bool slow_released = false;

  World() {
    browser.run_engine_tasks(runtime);
    // Every name resolves to the one public-looking address, and the dialer sends that address to
    // the fake server's local port.
    for (const char* name : {"shop.test", "other.test", "third.test"}) names.set(name, {{kShop}});
    dialer.route(kShop, shop.port());
    shop.route("GET", "/", [](const FakeRequest&) {
      return FakeReply::text(200, "<!doctype html><title>Shop</title><p>Open</p>", "text/html");
    });
    shop.route("GET", "/input",
               [](const FakeRequest&) { return FakeReply::text(200, kInputPage, "text/html"); });
    shop.route("GET", "/slow", [this](const FakeRequest&) {
      std::unique_lock lock(slow_mutex);
      // The wait is bounded, so a test that fails before releasing the page doesn't hold the
      // server's handler for good.
      slow_cv.wait_for(lock, std::chrono::seconds(10), [this] { return slow_released; });
      return FakeReply::text(200, "<!doctype html><title>Slow</title>", "text/html");
    });
    for (const char* path : {"/sent"}) {
      shop.route("GET", path, [](const FakeRequest&) {
        return FakeReply::text(200, "<!doctype html><title>Sent</title>", "text/html");
      });
    }
    install_browser_commands(dispatcher, pane);
  }
  // A destructor's body runs before the members are destroyed, so the runtime is stopped while the
  // app, pane and browser that its work may use still exist.
  ~World() { runtime.stop(); }
};

// Filled in by the shared environment when the test run starts, not at static initialisation, so
// it must not be read at namespace scope.
World* world = nullptr;

// The variable exists only so that the registration runs before main. GoogleTest owns the
// environment object, so nothing here deletes it.
[[maybe_unused]] const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new qm::testing::browser::SharedWorld<World>(world));

// Each case a chat of its own, with a pane that shows nothing at first.
struct BrowserPaneLive : ::testing::Test {
  browser::BrowserManager& manager = world->browser.manager();
  // A random id keeps each case's tabs, control and approved sites apart, although all cases share
  // one browser.
  Uuid chat = Uuid::random();
  uint64_t next_channel = 1000;

  void SetUp() override {
    ASSERT_NE(world, nullptr);
    // Points the pane at no chat, on a channel of its own, so a case starts from a known view.
    call("browser_view", {{"sessionId", nullptr},
                          {"projectId", nullptr},
                          {"visible", false},
                          {"onUpdate", {{"__qmChannel", fresh_channel()}}}});
    // The default size belongs to the shared manager, so it is set back here; otherwise a case
    // that resized the pane would change the next one.
    call("browser_resize", {{"width", 1280}, {"height", 800}});
  }
  ~BrowserPaneLive() override {
    // The pane is detached before the pages close, so closing them has no pane to report to.
    manager.set_pane_view(nullptr, std::nullopt, false);
    manager.close_chat_pages({chat});
  }

  // The counter is static, so an id is not reused by a later case. TestApp keeps each channel with
  // its messages, and a reused id would show the earlier case's.
  uint64_t fresh_channel() {
    static std::atomic<uint64_t> counter{1};
    return counter++;
  }
  // Dispatches a command and blocks until it is answered. The responder is shared with the
  // dispatcher, so an answer that comes after the time limit still finds it alive.
  Answer call(const std::string& name, Json args) {
    auto responder = std::make_shared<Collect>();
    auto future = responder->promise.get_future();
    world->dispatcher.dispatch(name, std::move(args), responder);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return Answer::fail("no answer");
    }
    return future.get();
  }
  // The answer's JSON text, or its sentence.
  std::string outcome(const std::string& name, Json args) {
    Answer a = call(name, std::move(args));
    if (a.ok()) return a.json_text();
    // The prefix keeps a refusal apart from a success with the same text. A failure whose value
    // isn't a string is shown as JSON.
    return "error: " + (a.value.is_string() ? a.value.get<std::string>() : a.json_text());
  }
  // Shows a chat, or none for nullopt, on a new channel and returns its id, so a test sees only
  // the messages that this view caused.
  uint64_t view(std::optional<Uuid> shown, bool visible) {
    const uint64_t id = fresh_channel();
    // EXPECT, because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(outcome("browser_view", {{"sessionId", shown ? Json(shown->text()) : Json()},
                                       {"projectId", nullptr},
                                       {"visible", visible},
                                       {"onUpdate", {{"__qmChannel", id}}}}),
              "null");
    return id;
  }
  // Gives null when there is no tab, when the call fails, and when the expression is undefined.
  // Inside eventually() that just counts as not there yet and is tried again.
  Json evaluate(const std::string& expression) {
    auto tab = manager.active_tab(chat);
    if (!tab) return Json();
    auto done =
        tab->call("Runtime.evaluate",
                  {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!done.ok()) return Json();
    return done->value("result", Json::object()).value("value", Json());
  }
  // Opens the address in the chat's tab and waits for its title.
  void load(const std::string& address, const std::string& title) {
    ASSERT_EQ(outcome("browser_navigate",
                      {{"sessionId", chat.text()}, {"tabId", nullptr}, {"input", address}}),
              "null");
    ASSERT_TRUE(eventually([&] {
      // The title can be set while the page is still being parsed, so the ready state is awaited
      // too; otherwise a script could run before the page's own elements and listeners exist.
      auto tab = manager.active_tab(chat);
      return tab && tab->pane_entry()["title"] == title &&
             evaluate("document.readyState") == "complete";
    })) << address;
  }
  // "null" means only that the command was accepted. Input that was ignored gives the same answer,
  // so tests look at the page to see what got through.
  std::string input(const Json& event) {
    return outcome("browser_input", {{"sessionId", chat.text()}, {"event", event}});
  }
  Json events() { return evaluate("window.events"); }
};

TEST_F(BrowserPaneLive, ViewShowsThePictureThenTheStateAndFollowsTheChat) {
  // A chat without a page: its state alone.
  const uint64_t empty = view(chat, true);
  ASSERT_TRUE(eventually([&] { return !world->app.pane(empty)->states().empty(); }));
  EXPECT_EQ(world->app.pane(empty)->pictures(), 0u);
  EXPECT_EQ(world->app.pane(empty)->states().front()["exists"], false);

  // The address bar answers before the page has loaded.
  ASSERT_EQ(outcome("browser_navigate",
                    {{"sessionId", chat.text()}, {"tabId", nullptr}, {"input", "shop.test/slow"}}),
            "null");
  {
    // The tab exists while its page is still held back by the server, which shows that the command
    // answered without waiting for the load.
    auto tab = manager.active_tab(chat);
    ASSERT_NE(tab, nullptr);
    EXPECT_NE(tab->pane_entry()["title"], "Slow");
    std::lock_guard lock(world->slow_mutex);
    // Changed under the mutex the handler waits with, so the change can't slip in between its
    // check of the flag and its sleep and be missed.
    world->slow_released = true;
  }
  world->slow_cv.notify_all();
  // Typing an address gives the user control of the chat's browser and approves that site, with no
  // further question.
  EXPECT_TRUE(manager.user_has_control(chat));
  EXPECT_TRUE(manager.site_approved(chat, "shop.test"));
  EXPECT_TRUE(
      eventually([&] { return manager.active_tab(chat)->pane_entry()["title"] == "Slow"; }));
  // The channel opened before there was a page now gets pictures, without a new browser_view.
  EXPECT_TRUE(eventually([&] { return world->app.pane(empty)->pictures() > 0; }));

  // A new channel for the same chat: a picture first, then the state.
  const uint64_t again = view(chat, true);
  // Read straight away, with no waiting: the picture and the state must both be sent by the time
  // browser_view has answered.
  auto messages = world->app.pane(again)->taken();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_TRUE(messages[0].picture);
  // FF D8 are the two bytes that begin a JPEG file.
  EXPECT_EQ(messages[0].text.substr(0, 2), "\xFF\xD8");
  // Searches for the state instead of taking the second message, since more pictures may come in
  // between.
  const auto state = std::find_if(messages.begin(), messages.end(),
                                  [](const PaneChannel::Message& m) { return !m.picture; });
  ASSERT_NE(state, messages.end());
  EXPECT_EQ(Json::parse(state->text)["session"], chat.text());

  // Hidden: the stream stops, the state still comes.
  auto tab = manager.active_tab(chat);
  const uint64_t hidden = view(chat, false);
  EXPECT_FALSE(tab->screencasting);
  {
    auto hidden_messages = world->app.pane(hidden)->taken();
    // Exactly one message, the state; a picture still arriving on this channel would make it two.
    ASSERT_EQ(hidden_messages.size(), 1u);
    EXPECT_FALSE(hidden_messages[0].picture);
  }

  // Another chat: nothing of this one reaches its channel.
  view(chat, true);
  // The stream must be running again first, or the check after the switch would pass without the
  // switch having stopped anything.
  EXPECT_TRUE(eventually([&] { return tab->screencasting; }));
  const Uuid other = Uuid::random();
  const uint64_t elsewhere = view(other, true);
  EXPECT_FALSE(tab->screencasting);
  for (const Json& state : world->app.pane(elsewhere)->states())
    EXPECT_EQ(state["session"], other.text());
  // The other chat has no page, so a picture on its channel could only come from the first chat.
  EXPECT_EQ(world->app.pane(elsewhere)->pictures(), 0u);

  // No chat: nothing at all; a bad project leaves the view as it was.
  view(chat, true);
  const uint64_t none = view(std::nullopt, true);
  EXPECT_FALSE(tab->screencasting);
  EXPECT_TRUE(world->app.pane(none)->taken().empty());
  // Holding the old sink also keeps its address from being reused, so the pointer comparison below
  // can't match a new sink by chance.
  std::shared_ptr<browser::PaneSink> before;
  {
    std::lock_guard lock(manager.pane_mutex);
    before = manager.pane.sink;
  }
  EXPECT_EQ(outcome("browser_view", {{"sessionId", chat.text()},
                                     {"projectId", "not-a-uuid"},
                                     {"visible", true},
                                     {"onUpdate", {{"__qmChannel", fresh_channel()}}}}),
            "error: " + uuid_parse_error("not-a-uuid"));
  std::lock_guard lock(manager.pane_mutex);
  EXPECT_EQ(manager.pane.sink, before);
  // Still no chat, as the last successful view left it, although the refused request named one.
  // The project must therefore be checked before the view is changed.
  EXPECT_EQ(manager.pane.shown_chat, std::nullopt);
}

TEST_F(BrowserPaneLive, ResizeClampsAndSizesTheShownPage) {
  view(chat, true);
  load("https://shop.test/", "Shop");
  struct Row {
    uint32_t width, height;
    std::pair<uint32_t, uint32_t> stored;
  };
  // The sizes are below, above and within the range: 100 by 100 is raised to 500 by 300, 9999 by
  // 9999 is lowered to 2560 by 1600, and 1000 by 700 is kept.
  for (const Row& row :
       {Row{100, 100, {500, 300}}, Row{9999, 9999, {2560, 1600}}, Row{1000, 700, {1000, 700}}}) {
    SCOPED_TRACE(row.width);
    // A size out of range is adjusted without an error, so the answer is the same for each row.
    ASSERT_EQ(outcome("browser_resize", {{"width", row.width}, {"height", row.height}}), "null");
    EXPECT_EQ(manager.default_viewport(), row.stored);
    // The page takes its new size some time after the command answers, so this waits before the
    // tab's own record is compared.
    EXPECT_TRUE(eventually([&] { return evaluate("innerWidth") == row.stored.first; }));
    EXPECT_EQ(manager.active_tab(chat)->viewport(), row.stored);
  }
}

TEST_F(BrowserPaneLive, TabActionsAndTheirSentences) {
  view(chat, true);
  const std::string missing = "error: missing tab";
  EXPECT_EQ(outcome("browser_tab",
                    {{"sessionId", chat.text()}, {"action", "activate"}, {"tabId", nullptr}}),
            missing);
  // The refused request still handed control to the user. An unknown history action, in the
  // history test, does not.
  EXPECT_TRUE(manager.user_has_control(chat));
  EXPECT_EQ(outcome("browser_tab",
                    {{"sessionId", chat.text()}, {"action", "rename"}, {"tabId", nullptr}}),
            "error: unknown tab action rename");
  EXPECT_EQ(outcome("browser_tab", {{"sessionId", "x"}, {"action", "new"}, {"tabId", nullptr}}),
            "error: " + uuid_parse_error("x"));
  const std::string first =
      outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "new"}, {"tabId", nullptr}});
  const std::string second =
      outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "new"}, {"tabId", nullptr}});
  // A new tab answers with its id as a JSON string, quotes included. Ids count up from t1 within
  // the chat.
  EXPECT_EQ(first, "\"t1\"");
  EXPECT_EQ(second, "\"t2\"");
  EXPECT_EQ(manager.active_tab(chat)->id, "t2");
  EXPECT_EQ(
      outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "activate"}, {"tabId", "t9"}}),
      "error: There is no tab t9 in this chat's browser; call browser_tabs to see the open tabs");
  EXPECT_EQ(
      outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "close"}, {"tabId", "t9"}}),
      "error: There is no tab t9 in this chat's browser; call browser_tabs to see the open tabs");
  // Closing the active tab shows the other one, and the page goes.
  auto closing = manager.active_tab(chat);
  EXPECT_EQ(
      outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "close"}, {"tabId", "t2"}}),
      "null");
  ASSERT_NE(manager.active_tab(chat), nullptr);
  EXPECT_EQ(manager.active_tab(chat)->id, "t1");
  // The pane is showing this chat, so the stream has to move to the tab that became active.
  EXPECT_TRUE(eventually([&] { return manager.active_tab(chat)->screencasting; }));
  EXPECT_TRUE(eventually([&] {
    // Asks the browser itself whether the page is gone, not the manager's list. The closed tab's
    // object is still held here, so its connection and target id can be read after the close.
    auto targets = closing->connection->call("Target.getTargets", Json::object());
    if (!targets.ok()) return false;
    for (const Json& info : (*targets)["targetInfos"])
      if (info.value("targetId", "") == closing->target_id) return false;
    return true;
  }));
  // Ten tabs at most.
  for (int i = 0; i < 9; ++i)
    outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "new"}, {"tabId", nullptr}});
  // One tab was left after the close, and nine more make ten.
  EXPECT_EQ(manager.live_tabs(chat).size(), 10u);
  // The eleventh is refused; no older tab is closed to make room.
  EXPECT_EQ(
      outcome("browser_tab", {{"sessionId", chat.text()}, {"action", "new"}, {"tabId", nullptr}}),
      "error: This chat's browser already has 10 tabs open. Close one before opening another.");
}

TEST_F(BrowserPaneLive, HistoryActionsAndTheAddressBarsSentences) {
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "up"}}),
            "error: unknown history action up");
  // The action's name is checked before control changes hands, so a bad one leaves the chat as it
  // was.
  EXPECT_FALSE(manager.user_has_control(chat));
  // Reloading with no page open is accepted and does nothing visible, but still gives the user
  // control.
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "reload"}}), "null");
  EXPECT_TRUE(manager.user_has_control(chat));
  EXPECT_TRUE(outcome("browser_navigate",
                      {{"sessionId", chat.text()}, {"tabId", nullptr}, {"input", "two words"}})
                  .starts_with("error: Type a web address, like "));
  view(chat, true);
  load("https://shop.test/", "Shop");
  // Only one page has been loaded, so the history has nothing before it.
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "back"}}),
            "error: There is no earlier page in this tab");
  load("https://shop.test/sent", "Sent");
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "back"}}), "null");
  EXPECT_TRUE(
      eventually([&] { return manager.active_tab(chat)->pane_entry()["title"] == "Shop"; }));
  // The title can change before the pane's history flags do, so the flag is awaited before the
  // next move.
  EXPECT_TRUE(eventually([&] { return manager.pane_state(chat)["can_forward"] == true; }));
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "forward"}}),
            "null");
  EXPECT_TRUE(
      eventually([&] { return manager.active_tab(chat)->pane_entry()["title"] == "Sent"; }));
  EXPECT_TRUE(eventually([&] { return manager.pane_state(chat)["can_back"] == true; }));
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "forward"}}),
            "error: There is no later page in this tab");
  // A mark on the page's global object survives only as long as the document, so its absence shows
  // a real reload.
  evaluate("window.marked = 1");
  EXPECT_EQ(outcome("browser_history", {{"sessionId", chat.text()}, {"action", "reload"}}), "null");
  EXPECT_TRUE(eventually([&] { return evaluate("window.marked").is_null(); }));
}

TEST_F(BrowserPaneLive, PageDialogsAreAnsweredOnceWithTheirPromptCut) {
  view(chat, true);
  load("https://shop.test/", "Shop");
  const Json dialog_args = {
      {"sessionId", chat.text()}, {"accept", true}, {"text", std::string(12'000, 'x')}};
  // The timer lets the evaluate call return before the prompt opens. A prompt opened directly
  // would block the script, and the call with it, before the test could answer.
  evaluate("setTimeout(() => { window.answer = prompt('Name?', 'd'); }, 0)");
  ASSERT_TRUE(eventually([&] { return !manager.pane_state(chat)["dialog"].is_null(); }));
  EXPECT_EQ(outcome("browser_dialog", dialog_args), "null");
  // The text of 12,000 characters reaches the page cut to 10,000.
  EXPECT_TRUE(eventually([&] { return evaluate("window.answer") == std::string(10'000, 'x'); }));
  // No dialog is open any more, so a repeated answer is accepted and has no effect.
  EXPECT_EQ(outcome("browser_dialog", dialog_args), "null");
  evaluate("setTimeout(() => { window.answer = confirm('Sure?'); }, 0)");
  ASSERT_TRUE(eventually([&] { return !manager.pane_state(chat)["dialog"].is_null(); }));
  EXPECT_EQ(outcome("browser_dialog", dialog_args), "null");
  // The same arguments answer a confirm: accept gives true and the text plays no part.
  EXPECT_TRUE(eventually([&] { return evaluate("window.answer") == true; }));
  EXPECT_TRUE(manager.pane_state(chat)["dialog"].is_null());
}

TEST_F(BrowserPaneLive, InputIsBoundedAndOnlyTheUsers) {
  view(chat, true);
  // Taller than the fixture's 800, so the clamped height expected below, 900, is this page's own
  // and not the default.
  call("browser_resize", {{"width", 1280}, {"height", 900}});
  load("https://shop.test/input", "Input");
  // Hidden, so no picture measures the page again.
  view(chat, false);
  browser::BrowserManager& m = manager;
  {
    // Control is taken away directly in the chat's record, under the lock that guards it, to get a
    // page the user may not act on.
    std::lock_guard lock(m.chats_mutex);
    m.chats[chat].user_has_control = false;
  }
  // Each number is out of range on purpose: x below zero, y past the bottom, and too many buttons
  // and clicks.
  const Json press = {{"kind", "mouse"},  {"type", "mousePressed"}, {"x", -20},       {"y", 5000},
                      {"button", "left"}, {"buttons", 15},          {"clickCount", 7}};
  EXPECT_EQ(input(press), "null");
  // The press was accepted but not delivered, because the user didn't have control.
  EXPECT_EQ(events(), Json::array());
  m.hand_to_user(chat);
  auto tab = manager.active_tab(chat);
  // The clamp takes the tab's measured size; a picture still on its way
  // when the pane was hidden may measure it again, so the test waits for
  // the size the page was given rather than setting one of its own.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(tab->state_mutex);
    return tab->state.viewport == std::pair<uint32_t, uint32_t>{1280, 900};
  }));
  EXPECT_EQ(input(press), "null");
  // Ends the press so the button isn't held during the steps that follow. The page doesn't record
  // releases.
  EXPECT_EQ(
      input(
          {{"kind", "mouse"}, {"type", "mouseReleased"}, {"x", 0}, {"y", 800}, {"button", "left"}}),
      "null");
  // The x given as a string is not refused, and the turn of 12,000 arrives as 5,000.
  EXPECT_EQ(
      input({{"kind", "mouse"}, {"type", "mouseWheel"}, {"x", "12"}, {"y", 10}, {"deltaY", 12000}}),
      "null");
  EXPECT_EQ(input({{"kind", "key"}, {"type", "rawKeyDown"}, {"key", "F2"}, {"keyCode", 300}}),
            "null");
  // The page records only key presses, so this row checks just that a negative code is accepted.
  EXPECT_EQ(input({{"kind", "key"}, {"type", "keyUp"}, {"key", "F2"}, {"keyCode", -1}}), "null");
  ASSERT_TRUE(eventually([&] { return events().size() >= 3; }));
  const Json seen = events();
  // The press after clamping: x from -20 to 0, y from 5000 to the page's height of 900, clicks
  // from 7 to 3, and buttons from 15 to 7. The target is empty because the element under the point
  // has no id.
  EXPECT_EQ(seen[0], Json({{"type", "mousedown"},
                           {"target", ""},
                           {"x", 0},
                           {"y", 900},
                           {"detail", 3},
                           {"buttons", 7}}));
  // Where a wheel turn lands is the browser's own choice (it may keep the
  // last scroll target); its size is ours.
  EXPECT_EQ(seen[1]["type"], "wheel");
  EXPECT_EQ(seen[1]["deltaY"], 5000);
  // The key code of 300 arrives as 255.
  EXPECT_EQ(seen[2], Json({{"type", "keydown"}, {"target", ""}, {"key", "F2"}, {"keyCode", 255}}));

  // Text into a field: one character at a time only, inserted text cut.
  evaluate("document.getElementById('field').focus()");
  // Two characters on one key press type nothing, as the field's value below shows; longer text
  // has to come as a text event.
  EXPECT_EQ(input({{"kind", "key"}, {"type", "keyDown"}, {"key", "a"}, {"text", "ab"}}), "null");
  EXPECT_EQ(input({{"kind", "key"}, {"type", "keyDown"}, {"key", "q"}, {"text", "q"}}), "null");
  EXPECT_EQ(input({{"kind", "text"}, {"text", std::string(20'000, 'z')}}), "null");
  // One typed "q" and the inserted text cut from 20,000 to 10,000 characters. There is no trace of
  // "ab".
  EXPECT_EQ(evaluate("document.getElementById('field').value"), "q" + std::string(10'000, 'z'));
  EXPECT_EQ(input({{"kind", "key"},
                   {"type", "rawKeyDown"},
                   {"key", "a"},
                   {"modifiers", 2},
                   {"command", "selectAll"}}),
            "null");
  // The selection covers the whole value, 1 plus 10,000 characters.
  EXPECT_EQ(evaluate("(() => { const f = document.getElementById('field'); return f.selectionEnd - "
                     "f.selectionStart; })()"),
            10'001);
  // A composition of two astral characters is four code units long.
  evaluate("document.getElementById('field').value = ''");
  EXPECT_EQ(input({{"kind", "compose"},
                   {"text", "\xF0\x9F\x98\x80\xF0\x9F\x98\x81"},
                   {"selectionStart", 6},
                   {"selectionEnd", 10}}),
            "null");
  // Both ends of the selection, 6 and 10, are pulled back to the text's length of 4. That length
  // counts UTF-16 units, two for each character, not the eight UTF-8 bytes sent.
  EXPECT_EQ(evaluate("[document.getElementById('field').selectionStart, "
                     "document.getElementById('field').selectionEnd]"),
            Json::array({4, 4}));
  EXPECT_EQ(input({{"kind", "compose"}, {"text", ""}}), "null");

  // Unknown kinds and types fail, and nothing reaches the page.
  evaluate("window.events = []");
  EXPECT_EQ(input({{"kind", "touch"}}), "error: unknown input event");
  // An event that isn't an object gets the same refusal as an unknown kind.
  EXPECT_EQ(input(Json::array()), "error: unknown input event");
  // "mouseDown" is not one of the names accepted; a press is called "mousePressed".
  EXPECT_EQ(input({{"kind", "mouse"}, {"type", "mouseDown"}}), "error: unknown mouse event");
  EXPECT_EQ(input({{"kind", "key"}, {"type", "press"}, {"key", "Enter"}}),
            "error: unknown key event");
  EXPECT_EQ(events(), Json::array());
  EXPECT_EQ(outcome("browser_input", {{"sessionId", "nope"}, {"event", Json::object()}}),
            "error: " + uuid_parse_error("nope"));
}

TEST_F(BrowserPaneLive, EnterInANestedShadowFormAndAPressOnALinkApproveTheirSites) {
  view(chat, true);
  load("https://shop.test/input", "Input");
  // Focus is now behind two shadow roots, so the form that Enter will submit can be found only by
  // following the focused element down through both.
  evaluate("window.deep.focus()");
  EXPECT_EQ(input({{"kind", "key"},
                   {"type", "keyDown"},
                   {"key", "Enter"},
                   {"code", "Enter"},
                   {"keyCode", 13},
                   {"text", "\r"}}),
            "null");
  // The form has no page of its own on shop.test: its action leads to third.test, whose /sent page
  // carries this title.
  EXPECT_TRUE(
      eventually([&] { return manager.active_tab(chat)->pane_entry()["title"] == "Sent"; }));
  // The user's own key press approves the site it leads to, so the page opens without the user
  // being asked, and no note is left behind.
  EXPECT_TRUE(manager.site_approved(chat, "third.test"));
  EXPECT_TRUE(manager.active_tab(chat)->take_notes().empty());

  load("https://shop.test/input", "Input");
  // A press and a release at the same point make a click. The point 20, 20 lies within the link,
  // which covers 300 by 100 from the top left corner.
  for (const char* type : {"mousePressed", "mouseReleased"})
    EXPECT_EQ(input({{"kind", "mouse"},
                     {"type", type},
                     {"x", 20},
                     {"y", 20},
                     {"button", "left"},
                     {"buttons", 1},
                     {"clickCount", 1}}),
              "null");
  EXPECT_TRUE(eventually(
      [&] { return manager.active_tab(chat)->pane_entry()["url"] == "https://other.test/"; }));
  EXPECT_TRUE(manager.site_approved(chat, "other.test"));
}

TEST_F(BrowserPaneLive, TheNativeChooserIsAskedOnceAndItsAnswerSet) {
  // The dialogs belong to the shared world, so counts are taken from here.
  const size_t before = world->dialogs->count();
  view(chat, true);
  load("https://shop.test/input", "Input");
  // The userGesture flag matters: browsers open a file chooser from a script only when it runs as
  // part of a user's action.
  const auto click = [&](const char* id) {
    auto tab = manager.active_tab(chat);
    (void)tab->call("Runtime.evaluate",
                    {{"expression", std::string("document.getElementById('") + id + "').click()"},
                     {"userGesture", true}});
  };
  click("one");
  ASSERT_TRUE(eventually([&] { return world->dialogs->count() == before + 1; }));
  {
    std::lock_guard lock(world->dialogs->mutex);
    // The accept list ".pdf,image/png" becomes plain extensions: the first loses its dot and the
    // MIME type turns into "png".
    const FileDialogRequest expected{
        "Choose a file to upload to shop.test",
        std::pair{std::string("Files this site accepts"), std::vector<std::string>{"pdf", "png"}},
        false};
    EXPECT_EQ(world->dialogs->asked.back(), expected);
  }
  // A second field while the first dialog is open: no second dialog.
  click("many");
  // Nothing signals that a dialog was not opened, so a fixed pause gives a wrong one time to
  // appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(world->dialogs->count(), before + 1);
  // No files means the user cancelled. It also ends the open dialog, which is what lets the next
  // chooser through.
  world->dialogs->answer(std::nullopt);
  // After the cancel the next chooser opens: several files, in order.
  click("many");
  ASSERT_TRUE(eventually([&] { return world->dialogs->count() == before + 2; }));
  {
    std::lock_guard lock(world->dialogs->mutex);
    // A field without an accept list gets no filter, and its "multiple" attribute is passed on.
    EXPECT_EQ(world->dialogs->asked.back(),
              (FileDialogRequest{"Choose a file to upload to shop.test", std::nullopt, true}));
  }
  const std::filesystem::path folder = world->browser.home();
  for (const char* name : {"b.txt", "a.txt"}) std::ofstream(folder / name) << name;
  // Given as b before a, so a list that was sorted on the way would show in the check below.
  world->dialogs->answer(std::vector<std::filesystem::path>{folder / "b.txt", folder / "a.txt"});
  EXPECT_TRUE(eventually([&] {
    return evaluate("Array.from(document.getElementById('many').files).map(f => f.name).join()") ==
           "b.txt,a.txt";
  }));
  // Switching chats while the dialog is open: its pick sets nothing.
  click("one");
  ASSERT_TRUE(eventually([&] { return world->dialogs->count() == before + 3; }));
  // The chat is changed before the pick arrives, so the pick belongs to a page that is no longer
  // shown.
  view(Uuid::random(), true);
  world->dialogs->answer(std::vector<std::filesystem::path>{folder / "a.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // evaluate() reads this chat's tab whether or not the pane shows it, so the field can still be
  // checked.
  EXPECT_EQ(evaluate("document.getElementById('one').files.length"), 0);
  // A path that is not UTF-8 sets nothing either.
  view(chat, true);
  click("one");
  ASSERT_TRUE(eventually([&] { return world->dialogs->count() == before + 4; }));
  // The byte FF never occurs in UTF-8, so the name can't be passed on as text. The file needn't
  // exist for this.
  world->dialogs->answer(std::vector<std::filesystem::path>{folder / "\xff.txt"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(evaluate("document.getElementById('one').files.length"), 0);
}

// Calls the function that builds the request directly, so it needs no page. An empty list of
// extensions gives no filter, and with no site the title names none.
TEST(BrowserPaneChooserTitle, APageWithoutASiteGetsThePlainTitle) {
  EXPECT_EQ(
      file_dialog_request({.id = 3, .extensions = {}, .site = std::nullopt, .multiple = false}),
      (FileDialogRequest{"Choose a file to upload", std::nullopt, false}));
}

}  // namespace
}  // namespace qm::desktop::browser_pane_live_test
