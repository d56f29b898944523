// The Tasks panel in the real application: a task made with the form, listed,
// run with Run now against the fake model router (its run ends done with the
// router's reply as its summary, its chat shows in the sidebar, the history
// says "Run now") and deleted, Escape first closing the delete dialog,
// keeping the task and giving the focus back to the menu button; a scheduled
// task's login box writes the autostart entry, its schedule is paused from
// the task view, and the list's switch removes the entry; the tray's item
// for a task the form made runs it in a new chat each time. axe finds
// nothing on the side panel (its tabs too) with the list, the form, the task
// view and the delete dialog, Tab reaches every control of each, and each
// is pictured.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_ops.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"
#include "testing/bus/fake_status_watcher.h"
#include "tray_menu.h"

namespace qm::testing::tasks_panel_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string panel_source_file(const fs::path& p) {
  return file_ops().read_regular(p.string(), 16 << 20).value_or(std::string());
}

// Tab from `start` reaches every control inside `scope`, each with its ring.
void tab_reaches_all_of(WebDriverSession& s, const std::string& start, const std::string& scope,
                        const std::string& what) {
  // The search field and the message field draw their ring on their box.
  const Json missed = tab_through(s, start, scope, 40, ".input-area, .search-field");
  ASSERT_TRUE(missed.is_object() && missed.contains("count")) << what << ": " << missed;
  EXPECT_EQ(missed["unreached"], Json::array()) << what << ": " << missed;
  EXPECT_EQ(missed["no_ring"], Json::array()) << what << ": " << missed;
  EXPECT_GT(missed["count"].get<int>(), 0) << what;
}

// The model router answers the next `n` turns with `text`.
void serve_replies(DesktopEnvironment& env, FakeRouter& router, const std::string& text, int n) {
  for (int i = 0; i < n; ++i)
    router.push(ScriptedReply::event_stream(message_start_event() + text_delta_event(0, text) +
                                            block_stop_event(0) + message_stop_event("end_turn") +
                                            metadata_event(12, 5)));
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "e2e-tasks-panel-token");
}

// Sets a field of the form as typing would, with its input event.
void fill(WebDriverSession& s, const std::string& selector, const std::string& value) {
  s.execute(R"JS(
    const [sel, v] = arguments;
    const el = document.querySelector(sel);
    el.value = v;
    el.dispatchEvent(new Event('input', {bubbles: true}));
    el.dispatchEvent(new Event('change', {bubbles: true}));
  )JS",
            Json::array({selector, value}));
}

// From the first-run page: a project, the Tasks panel's form for a new task
// and its name, instructions and repeat filled in.
void fill_new_task(WebDriverSession& s, const std::string& project, const std::string& name,
                   const std::string& prompt, const std::string& kind) {
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_EQ(create_project_by_keyboard(s, project), "");
  ASSERT_TRUE(s.click_when_there("[data-panel=\"tasks\"]"));
  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"new-task\"]"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#tasksPane .task-form');", 5000ms));
  fill(s, "#tasksPane [name=\"name\"]", name);
  fill(s, "#tasksPane [name=\"prompt\"]", prompt);
  fill(s, "#tasksPane [data-sched=\"kind\"]", kind);
}

TEST(DesktopTasksPanel, ATaskMadeWithTheFormRunsPausesAndGoes) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  FakeRouter router;
  serve_replies(env, router, "Three replies drafted.", 4);
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");

  ASSERT_TRUE(s.click_when_there("[data-panel=\"tasks\"]"));
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector('#tasksPane .empty strong') && "
      "document.querySelector('#tasksPane .empty strong').textContent === 'No tasks yet';",
      10000ms))
      << s.execute("return document.getElementById('tasksPane').innerText;");
  EXPECT_EQ(axe_violations(s, ".side-panel"), Json::array()) << "the empty list";

  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"new-task\"]"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#tasksPane .task-form');", 5000ms));
  EXPECT_EQ(axe_violations(s, ".side-panel"), Json::array()) << "the form";
  fill(s, "#tasksPane [data-sched=\"kind\"]", "weekly");
  tab_reaches_all_of(s, "#tasksPane [data-act=\"form-back\"]", "#tasksPane", "the form");
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "tasks-form"));
  fill(s, "#tasksPane [data-sched=\"kind\"]", "");
  fill(s, "#tasksPane [name=\"name\"]", "Morning inbox");
  fill(s, "#tasksPane [name=\"prompt\"]", "Draft replies to the simple ones.");
  ASSERT_TRUE(s.click_when_there("#tasksPane button[type=\"submit\"]"));
  ASSERT_TRUE(
      s.wait_until("const h = document.querySelector('#tasksPane .task-view h3'); return !!h && "
                   "h.textContent === 'Morning inbox';",
                   10000ms))
      << s.execute("return document.getElementById('errorToast').textContent;");
  const Json listed = invoke(s, "scheduled_tasks")["ok"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  const std::string task_id = listed[0]["task_id"];
  EXPECT_TRUE(listed[0]["schedule"].is_null());
  EXPECT_EQ(axe_violations(s, ".side-panel"), Json::array()) << "the task view";
  tab_reaches_all_of(s, "#tasksPane [data-act=\"back\"]", "#tasksPane", "the task view");

  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"run\"]"));
  Json run;
  ASSERT_TRUE(wait_for(
      [&] {
        const Json runs = invoke(s, "scheduled_task_runs", {{"taskId", task_id}})["ok"];
        if (!runs.is_array() || runs.empty()) return false;
        run = runs[0];
        return run["status"] != "queued" && run["status"] != "running";
      },
      30000ms))
      << run;
  EXPECT_EQ(run["status"], "done") << run;
  EXPECT_EQ(run["summary"], "Three replies drafted.") << run;
  EXPECT_EQ(run["origin"], "manual");
  // Its chat is listed, and the history names how it started.
  ASSERT_TRUE(s.wait_until(
      "return document.querySelectorAll('#projects [data-session], #projects .chat-row').length "
      ">= 1;",
      10000ms))
      << s.execute("return document.getElementById('projects').innerHTML.slice(0, 600);");
  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"back\"]"));
  ASSERT_TRUE(s.wait_until(
      "return [...document.querySelectorAll('#tasksPane .task-item')].length === 1;", 10000ms));
  EXPECT_EQ(axe_violations(s, ".side-panel"), Json::array()) << "the list";
  tab_reaches_all_of(s, "#tasksPane [data-act=\"new-task\"]", "#tasksPane", "the list");
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "tasks-list"));
  ASSERT_TRUE(s.click_when_there("#tasksPane .task-item"));
  ASSERT_TRUE(
      s.wait_until("return [...document.querySelectorAll('#tasksPane .run-row .meta')].some(e => "
                   "e.textContent === 'Run now');",
                   10000ms))
      << s.execute("return document.getElementById('tasksPane').innerText;");
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "tasks-task-view"));

  // Deleting asks first; Escape keeps the task and gives the keyboard back
  // to the button that opened the menu. Opened from the keyboard, as the
  // focus goes back to where it was.
  s.execute("document.querySelector('#tasksPane [data-act=\"task-menu\"]').focus();");
  s.press(kEnter);
  ASSERT_TRUE(s.wait_until(
      "return [...document.querySelectorAll('.popup-item')].some(b => b.textContent.trim() === "
      "'Delete task');",
      5000ms));
  s.execute(
      "[...document.querySelectorAll('.popup-item')].find(b => b.textContent.trim() === 'Delete "
      "task').click();");
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#modal[open]');", 5000ms));
  EXPECT_EQ(s.execute("return document.querySelector('#modal h2').textContent;"),
            "Delete \u201cMorning inbox\u201d?");
  EXPECT_EQ(axe_violations(s, "#modal"), Json::array()) << "the delete dialog";
  tab_reaches_all_of(s, "#modal [data-act=\"ok\"]", "#modal", "the delete dialog");
  EXPECT_TRUE(picture(s, QM_SCREENS_DIR, "tasks-delete"));
  // The scheduler's news redraws the task view behind the dialog, as a run
  // ending elsewhere would: the focus goes to the button drawn in its place.
  s.execute(
      "window.__opener = document.querySelector('#tasksPane [data-act=\"task-menu\"]');"
      "__QM__.invoke('core:event|emit', {event: 'scheduled-tasks-changed', payload: {}});");
  ASSERT_TRUE(s.wait_until("return !window.__opener.isConnected;", 10000ms));
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
  EXPECT_TRUE(s.wait_until(
      "return document.activeElement.matches('#tasksPane [data-act=\"task-menu\"]');", 5000ms))
      << focused_markup(s);
  EXPECT_EQ(invoke(s, "scheduled_tasks")["ok"].size(), 1u);

  s.execute("document.querySelector('#tasksPane [data-act=\"task-menu\"]').click();");
  s.execute(
      "[...document.querySelectorAll('.popup-item')].find(b => b.textContent.trim() === 'Delete "
      "task').click();");
  ASSERT_TRUE(
      s.wait_until("return !!document.querySelector('#modal[open] [data-act=\"ok\"]');", 5000ms));
  s.execute("document.querySelector('#modal [data-act=\"ok\"]').click();");
  ASSERT_TRUE(wait_for([&] { return invoke(s, "scheduled_tasks")["ok"].empty(); }, 10000ms));
  EXPECT_TRUE(s.wait_until(
      "const e = document.querySelector('#tasksPane .empty strong'); return !!e && e.textContent "
      "=== 'No tasks yet';",
      10000ms));
}

TEST(DesktopTasksPanel, TheLoginSwitchWritesAndRemovesTheAutostartEntry) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  WebDriverSession s(env, {});
  fill_new_task(s, "Quay Street", "Weekly report", "Summarise the week.", "weekly");
  if (HasFatalFailure()) return;
  // A schedule asks about launch at login, ticked.
  ASSERT_EQ(s.execute("const b = document.querySelector('#tasksPane [name=\"login\"]'); return !!b "
                      "&& b.checked && !b.closest('.schedule-only').hidden;"),
            true);
  ASSERT_TRUE(s.click_when_there("#tasksPane button[type=\"submit\"]"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#tasksPane .task-view');", 10000ms))
      << s.execute("return document.getElementById('errorToast').textContent;");
  const fs::path entry = env.home() / "config" / "autostart" / "tolvane-app.desktop";
  ASSERT_TRUE(wait_for([&] { return fs::exists(entry); }, 10000ms));
  // Its schedule paused from the task view.
  s.execute("document.querySelector('#tasksPane [data-act=\"enabled\"]').click();");
  EXPECT_TRUE(
      wait_for([&] { return invoke(s, "scheduled_tasks")["ok"][0]["enabled"] == false; }, 10000ms));
  EXPECT_TRUE(s.wait_until(
      "return document.getElementById('tasksPane').innerText.includes('Schedule: Paused');",
      10000ms));
  EXPECT_NE(panel_source_file(entry).find("--background"), std::string::npos)
      << panel_source_file(entry);
  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"back\"]"));
  ASSERT_TRUE(s.wait_until(
      "const b = document.querySelector('#tasksPane [data-act=\"login\"]'); return !!b && "
      "b.checked;",
      10000ms));
  s.execute("document.querySelector('#tasksPane [data-act=\"login\"]').click();");
  EXPECT_TRUE(wait_for([&] { return !fs::exists(entry); }, 10000ms));
  EXPECT_EQ(invoke(s, "launch_at_login")["ok"], false);
}

// The tray lists a task the form made; choosing it runs the task in a new
// chat of its project each time, never in the chat that is open.
TEST(DesktopTasksPanel, TheTrayRunsATaskTheFormMadeInANewChatEachTime) {
  DesktopEnvironment env;
  if (!env.keyring()) {
    GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  }
  FakeRouter router;
  serve_replies(env, router, "Nothing new in the inbox.", 2);
  FakeStatusWatcher watcher(env.env()["DBUS_SESSION_BUS_ADDRESS"], true);
  WebDriverSession s(env, {});
  fill_new_task(s, "Harbour Lane", "Inbox sweep", "Sweep the inbox.", "daily");
  if (HasFatalFailure()) return;
  s.execute("document.querySelector('#tasksPane [name=\"login\"]').checked = false;");
  ASSERT_TRUE(s.click_when_there("#tasksPane button[type=\"submit\"]"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#tasksPane .task-view');", 10000ms))
      << s.execute("return document.getElementById('errorToast').textContent;");
  const std::string task_id = invoke(s, "scheduled_tasks")["ok"][0]["task_id"];

  std::optional<MenuEntry> menu;
  const MenuEntry* item = nullptr;
  ASSERT_TRUE(wait_for(
      [&] {
        menu = menu_layout(watcher);
        item = menu ? find_menu_entry(*menu, "Inbox sweep") : nullptr;
        return item != nullptr;
      },
      20000ms));
  std::vector<std::string> sessions;
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(click_menu_entry(watcher, item->id));
    Json runs;
    ASSERT_TRUE(wait_for(
        [&] {
          runs = invoke(s, "scheduled_task_runs", {{"taskId", task_id}})["ok"];
          return runs.is_array() && runs.size() == n && runs[0]["status"] == "done" &&
                 runs[0]["session_id"].is_string();
        },
        30000ms))
        << runs;
    EXPECT_EQ(runs[0]["origin"], "manual");
    sessions.push_back(runs[0]["session_id"]);
    // The open chat is the run's own, in the sidebar, holding only this run.
    EXPECT_TRUE(
        s.wait_until("return !!document.querySelector('#projects "
                     ".chat-row.current[data-session=\"" +
                         sessions.back() + "\"]');",
                     10000ms))
        << s.execute("return document.getElementById('projects').innerHTML.slice(0, 800);");
    EXPECT_TRUE(s.wait_until(
        "return (document.getElementById('messages').innerText || '').includes('Nothing new in "
        "the inbox.');",
        10000ms));
    EXPECT_EQ(s.execute("return document.querySelectorAll('#messages .user-message').length;"), 1)
        << s.execute("return document.getElementById('messages').innerText.slice(0, 400);");
  }
  EXPECT_NE(sessions[0], sessions[1]);
  EXPECT_EQ(s.execute("return document.querySelectorAll('#projects .chat-row').length;"), 2);
}

}  // namespace qm::testing::tasks_panel_e2e_test
