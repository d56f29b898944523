// The real application under Xvfb, driven through WebKitWebDriver.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/uuid.h"
#include "desktop/state/store_cell.h"
#include "harness.h"
#include "keys/keychain.h"
#include "tools/project_config.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

TEST(DesktopApp, PageLoadsFromTheExecutableAndTheBridgeWorks) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});

  EXPECT_EQ(s.url(), "quenmoor://localhost/index.html");
  Json scripts = s.execute("return Array.from(document.scripts).map(x => x.getAttribute('src'));");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].get<std::string>().rfind("/assets/index-", 0), 0u) << scripts;

  // A command round trip, an unknown name, and an argument refusal.
  EXPECT_EQ(invoke(s, "security_status")["ok"]["detail"],
            "Not applied: this build does not confine the app's own process");
  EXPECT_EQ(invoke(s, "no_such_command"), (Json{{"error", "Command no_such_command not found"}}));
  EXPECT_EQ(invoke(s, "browser_resize", {{"width", 4294967296ull}, {"height", 1}}),
            (Json{{"error",
                   "invalid args `width` for command `browser_resize`: invalid value: integer "
                   "`4294967296`, expected u32"}}));
  // The store opens on first use (a new install key in the private keyring).
  EXPECT_EQ(invoke(s, "state_get", {{"key", "k"}}), (Json{{"ok", nullptr}}));

  // 10,000 channel messages arrive whole and in order, before the answer.
  Json flood = s.execute_async(R"JS(
    const done = arguments[0];
    const got = [];
    const ch = new __QM__.Channel(m => got.push(m.n));
    __QM__.invoke('test:channel|flood', {count: 10000, onEvent: ch}).then(n => {
      let ordered = true;
      for (let i = 0; i < got.length; i++) if (got[i] !== i) { ordered = false; break; }
      done({answered: n, received: got.length, ordered});
    }, e => done({error: String(e)}));
  )JS");
  EXPECT_EQ(flood, (Json{{"answered", 10000}, {"received", 10000}, {"ordered", true}}));

  // Events reach listeners.
  Json event = s.execute_async(R"JS(
    const done = arguments[0];
    const off = __QM__.listen('scheduled-tasks-changed', p => { off(); done(p); });
    __QM__.invoke('test:event|emit', {event: 'scheduled-tasks-changed', payload: {task_id: 't1'}});
  )JS");
  EXPECT_EQ(event, (Json{{"task_id", "t1"}}));

  // Framework operations outside the grants, and the opener's scope.
  EXPECT_EQ(invoke(s, "core:window|close"),
            (Json{{"error", "Command core:window|close not allowed by ACL"}}));
  EXPECT_EQ(invoke(s, "plugin:updater|download"),
            (Json{{"error", "Command plugin:updater|download not allowed by ACL"}}));
  EXPECT_EQ(invoke(s, "plugin:opener|open_url", {{"url", "tel:+61255550000"}}),
            (Json{{"error", "Not allowed to open url tel:+61255550000"}}));
  EXPECT_EQ(invoke(s, "core:app|version"), (Json{{"ok", "0.12.0"}}));
  // The picker's type filters are read before any picker shows.
  EXPECT_EQ(
      invoke(s, "plugin:dialog|open",
             {{"filters", {{{"name", "Images"}, {"extensions", {"*.png"}}}}}}),
      (Json{{"error",
             "invalid args `filters` for command `plugin:dialog|open`: an extension may hold only "
             "letters, digits and +-_."}}));

  // A message without this launch's token is refused, even from the top frame.
  Json forged = s.execute_async(R"JS(
    const done = arguments[0];
    window.webkit.messageHandlers.qm.postMessage(JSON.stringify({token: 'guess', cmd: 'security_status', args: {}}))
      .then(v => done({ok: v}), e => done({error: String(e.message || e)}));
  )JS");
  EXPECT_EQ(forged, (Json{{"error", "This frame may not call Quenmoor"}}));
}

TEST(DesktopApp, SubFrameCannotCallTheCore) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  ASSERT_EQ(s.execute_async(R"JS(
    const done = arguments[0];
    const f = document.createElement('iframe');
    f.srcdoc = '<p>inner</p>';
    document.body.appendChild(f);
    const poll = () => {
      const d = f.contentDocument;
      if (d && d.readyState === 'complete' && d.body && d.body.textContent === 'inner') done(true);
      else setTimeout(poll, 20);
    };
    poll();
  )JS"),
            true);
  s.switch_to_frame(0);
  Json inner = s.execute_async(R"JS(
    const done = arguments[0];
    const bridge = typeof window.__QM__;
    window.webkit.messageHandlers.qm.postMessage(JSON.stringify({cmd: 'security_status', args: {}}))
      .then(v => done({bridge, ok: v}), e => done({bridge, error: String(e.message || e)}));
  )JS");
  EXPECT_EQ(inner, (Json{{"bridge", "undefined"}, {"error", "This frame may not call Quenmoor"}}));
  s.switch_to_parent();
  EXPECT_EQ(invoke(s, "security_status")["ok"]["filesystem_read"], false);
}

TEST(DesktopApp, ContentSecurityPolicyBlocksOutsideRequests) {
  httplib::Server server;
  std::atomic<int> hits{0};
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  DesktopEnvironment env;
  {
    WebDriverSession s(env, {});
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/probe";
    Json result = s.execute_async(R"JS(
      const [url, done] = arguments;
      let violation = null;
      document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
      fetch(url).then(() => 'fetched', () => 'refused').then(outcome =>
        setTimeout(() => done({outcome, violation}), 200));
    )JS",
                                  Json::array({url}));
    EXPECT_EQ(result, (Json{{"outcome", "refused"}, {"violation", "connect-src"}}));
  }
  EXPECT_EQ(hits.load(), 0);
  server.stop();
  serving.join();
}

// Started at login with no scheduled task to run in the background, the
// application shows itself; a second launch still shows the running window.
TEST(DesktopApp, BackgroundStartWithNothingScheduledShowsTheWindow) {
  DesktopEnvironment env;
  WebDriverSession s(env, {"--background"});
  bool mapped = false;
  for (int i = 0; i < 200 && !mapped; ++i) {
    mapped = window_state(s)["ever_mapped"] == true;
    if (!mapped) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(mapped);
  // The window carries the app's icon in every size the desktop may ask for.
  EXPECT_EQ(window_state(s)["icon_sizes"], (Json{16, 22, 24, 32, 48, 64, 128, 256}));

  Child second = spawn({desktop_binary().string()}, env.env(), env.home() / "second.log");
  EXPECT_EQ(second.wait(20000ms), 0);
  ASSERT_TRUE(s.wait_until(R"JS(return true;)JS", 1000ms));
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    shown = window_state(s)["ever_mapped"] == true;
    if (!shown) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(shown);
  EXPECT_EQ(window_state(s)["visible"], true);
}

TEST(DesktopApp, CloseHidesTheWindowWhileResident) {
  DesktopEnvironment env;
  env.set("QUENMOOR_TEST_RESIDENT", "1");
  WebDriverSession s(env, {});
  EXPECT_EQ(window_state(s)["visible"], true);
  invoke(s, "test:window|close");
  EXPECT_EQ(window_state(s)["visible"], false);
  EXPECT_FALSE(process_gone(s.app_pid()));
  EXPECT_EQ(invoke(s, "core:app|name"), (Json{{"ok", "Quenmoor"}}));
  // The geometry was saved when the window was hidden.
  EXPECT_TRUE(
      std::filesystem::exists(env.home() / "config" / "tolvane-app" / ".window-state.json"));

  Child second =
      spawn({desktop_binary().string(), "--background"}, env.env(), env.home() / "second.log");
  EXPECT_EQ(second.wait(20000ms), 0);
  bool visible = false;
  for (int i = 0; i < 100 && !visible; ++i) {
    visible = window_state(s)["visible"] == true;
    if (!visible) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(visible) << "a second launch shows the window, whatever its arguments";
}

TEST(DesktopApp, CloseQuitsWhenNothingKeepsTheAppResident) {
  DesktopEnvironment env;
  WebDriverSession s(env, {});
  const pid_t pid = s.app_pid();
  ASSERT_GT(pid, 0);
  s.execute_async(
      "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 15000ms));
}

// A chat left waiting for an approval in the last run shows the dot as soon
// as the app is up, with the store opened through the Secret Service of the
// private session.
TEST(DesktopApp, ChatsLeftWaitingShowTheDotAtStart) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  {
    desktop::StoreCell cell(env.home() / "data" / "Tolvane Co" / "events.db",
                            std::make_shared<keys::LibsecretKeychain>());
    auto store = cell.handle();
    ASSERT_TRUE(store.ok()) << store.error();
    // A chat counts only in a project the interface lists, and the page
    // reopens its list at start, so the project is a real folder on it.
    const auto root = env.home() / "Quenmoor" / "Plans";
    std::filesystem::create_directories(root);
    auto layout = tools::create_project_layout(root.string(), "Plans");
    ASSERT_TRUE(layout.ok()) << layout.error().message;
    const Uuid chat = Uuid::random(), project = layout->id;
    const Json paths = Json::array({root.string()});
    const Json known = {{root.string(), {{"id", project.text()}, {"title", "Plans"}}}};
    ASSERT_TRUE((*store)->kv_set("quenmoor.project-paths", paths.dump()).ok());
    ASSERT_TRUE((*store)->kv_set("quenmoor.known-projects", known.dump()).ok());
    core::events::ApprovalRequested request;
    request.id = "call-1";
    request.kind = "email_send";
    auto started = (*store)->append_event(
        chat, core::events::SessionStarted{project, "desktop-user", "0.12.0", "m", std::nullopt});
    ASSERT_TRUE(started.ok()) << started.error().full_text();
    auto seeded = (*store)->append_event(chat, request);
    ASSERT_TRUE(seeded.ok()) << seeded.error().full_text();
  }
  WebDriverSession s(env, {});
  bool dot = false;
  for (int i = 0; i < 200 && !dot; ++i) {
    dot = window_state(s)["waiting_dot"] == true;
    if (!dot) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(dot);
}

}  // namespace
}  // namespace qm::testing
