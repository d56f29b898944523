// The Tasks panel in the real application: a task made with the form, listed,
// run with Run now against the fake model router (its run ends done with the
// router's reply as its summary, its chat shows in the sidebar, the history
// says "Run now") and deleted, Escape first closing the delete dialog and
// keeping it; a scheduled task's login box writes the autostart entry, its
// schedule is paused from the task view, and the list's switch removes the
// entry; axe finds nothing on the panel, the form and the task view.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file_ops.h"
#include "fake_router/event_stream_encoder.h"
#include "fake_router/fake_router.h"
#include "harness.h"

namespace qm::testing::tasks_panel_e2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string panel_source_file(const fs::path& p) {
  return file_ops().read_regular(p.string(), 16 << 20).value_or(std::string());
}

Json tasks_axe_faults(WebDriverSession& s, const std::string& axe_source) {
  if (s.execute("return typeof window.axe;") != "object") s.execute(axe_source + "\nreturn null;");
  return s.execute_async(R"JS(
    const done = arguments[0];
    if (typeof window.axe !== 'object') return done(['axe-core did not load']);
    axe.run(document.getElementById('tasksPane'), {resultTypes: ['violations']}).then(r => done(r.violations
        .map(v => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map(n => n.target.join(' ')).join(', ')}`)),
      e => done([String(e)]));
  )JS");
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

TEST(DesktopTasksPanel, ATaskMadeWithTheFormRunsPausesAndGoes) {
  DesktopEnvironment env;
  if (!env.keyring()) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  const char* source = std::getenv("QM_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::string axe =
      panel_source_file(fs::path(source) / "apps/desktop/ui/node_modules/axe-core/axe.min.js");
  ASSERT_FALSE(axe.empty());
  FakeRouter router;
  for (int i = 0; i < 4; ++i)
    router.push(ScriptedReply::event_stream(
        message_start_event() + text_delta_event(0, "Three replies drafted.") +
        block_stop_event(0) + message_stop_event("end_turn") + metadata_event(12, 5)));
  env.set("QUENMOOR_TEST_ROUTER_URL", router.base_url());
  env.set("QUENMOOR_TEST_ROUTER_TOKEN", "e2e-tasks-panel-token");
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_EQ(create_project_by_keyboard(s, "Harbour Lane"), "");

  ASSERT_TRUE(s.click_when_there("[data-panel=\"tasks\"]"));
  ASSERT_TRUE(s.wait_until(
      "return !!document.querySelector('#tasksPane .empty strong') && "
      "document.querySelector('#tasksPane .empty strong').textContent === 'No tasks yet';",
      10000ms))
      << s.execute("return document.getElementById('tasksPane').innerText;");
  EXPECT_EQ(tasks_axe_faults(s, axe), Json::array()) << "the empty list";

  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"new-task\"]"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#tasksPane .task-form');", 5000ms));
  EXPECT_EQ(tasks_axe_faults(s, axe), Json::array()) << "the form";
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
  EXPECT_EQ(tasks_axe_faults(s, axe), Json::array()) << "the task view";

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
  ASSERT_TRUE(s.click_when_there("#tasksPane .task-item"));
  ASSERT_TRUE(
      s.wait_until("return [...document.querySelectorAll('#tasksPane .run-row .meta')].some(e => "
                   "e.textContent === 'Run now');",
                   10000ms))
      << s.execute("return document.getElementById('tasksPane').innerText;");

  // Deleting asks first; Escape keeps the task and gives the keyboard back.
  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"task-menu\"]"));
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
  s.press(kEscape);
  ASSERT_TRUE(s.wait_until("return !document.querySelector('#modal[open]');", 5000ms));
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
  if (!env.keyring()) GTEST_SKIP() << "gnome-keyring-daemon could not start here";
  WebDriverSession s(env, {});
  ASSERT_TRUE(s.wait_until("return document.body.dataset.ready === 'ready';", 30000ms));
  ASSERT_EQ(create_project_by_keyboard(s, "Quay Street"), "");
  ASSERT_TRUE(s.click_when_there("[data-panel=\"tasks\"]"));
  ASSERT_TRUE(s.click_when_there("#tasksPane [data-act=\"new-task\"]"));
  ASSERT_TRUE(s.wait_until("return !!document.querySelector('#tasksPane .task-form');", 5000ms));
  fill(s, "#tasksPane [name=\"name\"]", "Weekly report");
  fill(s, "#tasksPane [name=\"prompt\"]", "Summarise the week.");
  fill(s, "#tasksPane [data-sched=\"kind\"]", "weekly");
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

}  // namespace qm::testing::tasks_panel_e2e_test
