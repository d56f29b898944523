// Saved tasks in the real application under Xvfb, with a status-notifier
// watcher, a notification service and the model router of the test's own:
// a background start with a scheduled task stays hidden while a run started
// through the bridge goes to done; the tray's menu, read and clicked over
// dbusmenu, shows the window, asks the page to run a task or queues a run,
// and the icon goes with the last scheduled task; with no tray host, closing
// the window ends the application.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/file_ops.h"
#include "desktop/state/store_cell.h"
#include "fake_notifications.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "keys/keychain.h"
#include "store/store.h"
#include "testing/bus/fake_status_watcher.h"
#include "tools/project_config.h"
#include "tray_menu.h"

namespace qm::testing {
namespace {

using namespace std::chrono_literals;

struct Seeded {
  std::string project_id;
  std::string scheduled;  // a prompt task on a daily schedule
  std::string by_hand;    // a prompt task without a schedule, switched off
  std::string dashboard;  // a dashboard refresh without a schedule
};

// A project folder and its tasks in the store the application will open,
// written before it starts.
Seeded seed_tasks(DesktopEnvironment& env) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", env.env()["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
  desktop::StoreCell cell(env.home() / "data" / "Tolvane Co" / "events.db",
                          std::make_shared<keys::LibsecretKeychain>());
  auto store = cell.handle();
  if (!store.ok()) throw std::runtime_error(store.error());
  const auto root = env.home() / "Quenmoor" / "Plans";
  std::filesystem::create_directories(root);
  auto layout = tools::create_project_layout(root.string(), "Plans");
  if (!layout.ok()) throw std::runtime_error(layout.error().message);
  const Json paths = Json::array({root.string()});
  const Json known = {{root.string(), {{"id", layout->id.text()}, {"title", "Plans"}}}};
  (void)(*store)->kv_set("quenmoor.project-paths", paths.dump());
  (void)(*store)->kv_set("quenmoor.known-projects", known.dump());
  const Instant now =
      std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  int made = 0;
  auto make = [&](const std::string& name, bool scheduled, bool enabled,
                  std::optional<std::string> dashboard) {
    store::ScheduledTask t;
    t.task_id = Uuid::random().text();
    t.project_id = layout->id.text();
    t.project_root = root.string();
    t.name = name;
    t.prompt = "Summarise the week.";
    // Once a day, an hour from now: nothing is due while the test runs.
    if (scheduled) {
      const auto in_an_hour = date::make_time(std::chrono::floor<std::chrono::minutes>(now + 1h) -
                                              std::chrono::floor<date::days>(now + 1h));
      t.schedule = store::Schedule{store::Daily{
          *store::ClockTime::make(static_cast<uint32_t>(in_an_hour.hours().count()),
                                  static_cast<uint32_t>(in_an_hour.minutes().count()))}};
    }
    t.enabled = enabled;
    t.dashboard = std::move(dashboard);
    // One second apart, so the store's order is the order made here.
    t.active_since = t.created_at = t.updated_at = now + std::chrono::seconds(made++);
    if (auto saved = (*store)->save_task(t); !saved.ok())
      throw std::runtime_error(saved.error().headline());
    return t.task_id;
  };
  Seeded out;
  out.project_id = layout->id.text();
  out.scheduled = make("Weekly report", true, true, std::nullopt);
  out.by_hand = make("Tidy the inbox", false, false, std::nullopt);
  out.dashboard = make("Sales board", false, true, std::string("sales"));
  return out;
}

Json runs_of(WebDriverSession& s, const std::string& task_id) {
  return invoke(s, "scheduled_task_runs", {{"taskId", task_id}})["ok"];
}

TEST(DesktopScheduler, ABackgroundStartStaysHiddenAndARunStartedNowEndsDone) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  const Seeded tasks = seed_tasks(env);
  FakeRouter router;
  router.push(ScriptedReply::event_stream(
      message_start_event() + text_delta_event(0, "The week was quiet.") + block_stop_event(0) +
      message_stop_event("end_turn") + metadata_event(12, 5)));
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "e2e-scheduler-token");
  FakeStatusWatcher watcher(env.env()["DBUS_SESSION_BUS_ADDRESS"], true);
  FakeNotificationService notifications(env.env()["DBUS_SESSION_BUS_ADDRESS"]);

  WebDriverSession s(env, {"--background"});
  // The tray shows once the scheduler has read the tasks.
  ASSERT_TRUE(wait_for([&] { return watcher.item_text("Status") == "Active"; }, 20000ms));
  EXPECT_EQ(window_state(s)["ever_mapped"], false);

  const Json started = invoke(s, "scheduled_task_run_now", {{"taskId", tasks.scheduled}});
  ASSERT_TRUE(started.contains("ok")) << started;
  const Json run_id = started["ok"];
  Json run;
  ASSERT_TRUE(wait_for(
      [&] {
        const Json runs = runs_of(s, tasks.scheduled);
        if (!runs.is_array() || runs.empty()) return false;
        run = runs[0];
        return run["status"] != "queued" && run["status"] != "running";
      },
      30000ms))
      << run;
  EXPECT_EQ(run["run_id"], run_id);
  EXPECT_EQ(run["status"], "done") << run;
  EXPECT_EQ(run["summary"], "The week was quiet.");
  ASSERT_EQ(router.request_count(), 1u);
  const auto shown = notifications.wait_for_notification(0, 10000ms);
  ASSERT_TRUE(shown);
  EXPECT_NE((shown->summary + "\n" + shown->body).find("Weekly report finished"), std::string::npos)
      << shown->summary << " / " << shown->body;
  EXPECT_EQ(window_state(s)["ever_mapped"], false) << "the run never showed the window";
}

TEST(DesktopScheduler, TheTrayMenuShowsRunsAndGoesWithTheLastScheduledTask) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  const Seeded tasks = seed_tasks(env);
  FakeStatusWatcher watcher(env.env()["DBUS_SESSION_BUS_ADDRESS"], true);
  WebDriverSession s(env, {});
  ASSERT_TRUE(wait_for([&] { return watcher.item_text("Status") == "Active"; }, 20000ms));
  // The item names the app's own picture, a PNG file the host loads (no
  // icon theme to look it up in).
  const std::string icon = watcher.item_text("IconName");
  EXPECT_EQ(icon, (env.home() / "cache" / "tolvane-app" / "tray-icon.png").string());
  EXPECT_EQ(watcher.item_text("IconThemePath"), "");
  const std::string png = file_ops().read_regular(icon, 1 << 20).value_or(std::string());
  ASSERT_GT(png.size(), 24u) << icon;
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(16, 4), std::string("\0\0\0\x40", 4)) << "64 pixels wide";

  std::optional<MenuEntry> menu;
  ASSERT_TRUE(wait_for([&] { return (menu = menu_layout(watcher)) && menu->children.size() == 4; },
                       10000ms));
  ASSERT_EQ(menu->children.size(), 4u);
  EXPECT_EQ(menu->children[0].label, "Open Quenmoor");
  EXPECT_EQ(menu->children[1].label, "Run task");
  EXPECT_EQ(menu->children[2].type, "separator");
  EXPECT_EQ(menu->children[3].label, "Quit Quenmoor");
  std::vector<std::string> listed;
  for (const auto& t : menu->children[1].children) listed.push_back(t.label);
  EXPECT_EQ(listed, (std::vector<std::string>{"Weekly report", "Tidy the inbox", "Sales board"}))
      << "every task, the switched-off one too, in the store's order";

  // Resident with a host: a close only hides the window.
  invoke(s, "test:window|close");
  ASSERT_TRUE(wait_for([&] { return window_state(s)["visible"] == false; }, 5000ms));
  EXPECT_FALSE(process_gone(s.app_pid()));

  // A dashboard refresh queues a manual run and leaves the window hidden.
  ASSERT_TRUE(click_menu_entry(watcher, find_menu_entry(*menu, "Sales board")->id));
  ASSERT_TRUE(wait_for(
      [&] {
        const Json r = runs_of(s, tasks.dashboard);
        return r.is_array() && !r.empty();
      },
      10000ms));
  EXPECT_EQ(runs_of(s, tasks.dashboard)[0]["origin"], "manual");
  EXPECT_EQ(window_state(s)["visible"], false);

  // A prompt task shows the window and asks the page to run it.
  s.execute_async(R"JS(
    const done = arguments[0];
    window.__runRequests = [];
    const ch = new __QM__.Channel(m => window.__runRequests.push(m.payload));
    __QM__.invoke('core:event|listen', {event: 'task-run-requested', handler: ch}).then(() => done(1), () => done(0));
  )JS");
  ASSERT_TRUE(click_menu_entry(watcher, find_menu_entry(*menu, "Tidy the inbox")->id));
  ASSERT_TRUE(s.wait_until("return window.__runRequests.length > 0;", 10000ms));
  EXPECT_EQ(s.execute("return window.__runRequests[0];"), (Json{{"task_id", tasks.by_hand}}));
  ASSERT_TRUE(wait_for([&] { return window_state(s)["visible"] == true; }, 5000ms));
  // The page runs it in a new chat of its project.
  EXPECT_TRUE(s.wait_until(
      "return (document.getElementById('messages').innerText || '').includes('Tidy the inbox');",
      10000ms))
      << s.execute("return document.getElementById('messages').innerText.slice(0, 400);");

  // Open shows a hidden window again.
  invoke(s, "test:window|close");
  ASSERT_TRUE(wait_for([&] { return window_state(s)["visible"] == false; }, 5000ms));
  ASSERT_TRUE(click_menu_entry(watcher, find_menu_entry(*menu, "Open Quenmoor")->id));
  ASSERT_TRUE(wait_for([&] { return window_state(s)["visible"] == true; }, 5000ms));

  // Switching off the last scheduled task takes the icon away, and a close
  // then ends the application.
  const Json off =
      invoke(s, "scheduled_task_set_enabled", {{"taskId", tasks.scheduled}, {"enabled", false}});
  ASSERT_TRUE(off.contains("ok")) << off;
  ASSERT_TRUE(wait_for([&] { return watcher.item_text("Status") == "Passive"; }, 10000ms));
  const pid_t pid = s.app_pid();
  s.execute_async(
      "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 15000ms));
}

TEST(DesktopScheduler, WithoutATrayHostACloseEndsTheApplicationEvenWhileResident) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  seed_tasks(env);
  FakeStatusWatcher watcher(env.env()["DBUS_SESSION_BUS_ADDRESS"], false);
  WebDriverSession s(env, {});
  ASSERT_TRUE(wait_for([&] { return watcher.item_text("Status") == "Active"; }, 20000ms));
  const pid_t pid = s.app_pid();
  s.execute_async(
      "const d = arguments[0]; __QM__.invoke('test:window|close').then(() => d(1), () => d(0));");
  EXPECT_TRUE(wait_for([&] { return process_gone(pid); }, 15000ms));
}

}  // namespace
}  // namespace qm::testing
