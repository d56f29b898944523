// The Tasks panel: draws the list, a task or the form into #tasksPane and
// answers what is pressed there.
import { app } from "../app/app";
import { act, invoke } from "../app/core";
import { navigation, offer } from "../app/navigation";
import { showAppNotices } from "../app/notices";
import { html } from "../lib/html";
import type { Task } from "../state/tasks";
import { closeDialog, confirmDialog } from "../ui/dialog";
import { openMenu } from "../ui/menu";
import { onPanelDrawn } from "../ui/panel";
import { bindScheduleFields } from "../ui/schedule_fields";
import { formMarkup, showScheduleOnly, submitForm } from "./form";
import { listMarkup } from "./list";
import { loadTasks, panel, reportAndReload, runTask, show, taskById } from "./panel_state";
import { loadHistory, runChatProject, taskMenuItems, taskViewMarkup } from "./task_view";

function pane(): HTMLElement | null {
  return document.getElementById("tasksPane");
}

let drawnView = "";

export function drawTasks(): void {
  const el = pane();
  if (!el) return;
  // A change of project returns to the list; an open form is left alone.
  if (panel.projectId !== app.currentProjectId && panel.view.kind !== "form") {
    panel.view = { kind: "list" };
    panel.projectId = app.currentProjectId;
  }
  const v = panel.view;
  const key = JSON.stringify(v);
  if (v.kind === "form") {
    if (drawnView === key && el.querySelector(".task-form")) return;
    const t = v.taskId ? taskById(v.taskId) : null;
    el.innerHTML = formMarkup(t).text;
    const form = el.querySelector<HTMLFormElement>(".task-form")!;
    bindScheduleFields(form, () => showScheduleOnly(form));
    showScheduleOnly(form);
  } else if (v.kind === "task") {
    const t = taskById(v.taskId);
    if (!t) {
      panel.view = { kind: "list" };
      return drawTasks();
    }
    const focused = document.activeElement instanceof HTMLElement && el.contains(document.activeElement) ? document.activeElement.dataset.act : undefined;
    const history = drawnView === key ? el.querySelector(".task-history")?.innerHTML : undefined;
    el.innerHTML = taskViewMarkup(t).text;
    if (history !== undefined) el.querySelector(".task-history")!.innerHTML = history;
    if (focused) el.querySelector<HTMLElement>(`[data-act="${focused}"]`)?.focus();
    void loadHistory(el, t);
  } else {
    el.innerHTML = listMarkup().text;
    const notices = el.querySelector<HTMLElement>(".app-notices");
    if (notices && !el.closest<HTMLElement>(".panel-view")?.hidden) void showAppNotices(notices, "tasks");
  }
  drawnView = key;
}

async function deleteTask(t: Task): Promise<void> {
  const ok = await confirmDialog({
    title: `Delete “${t.name}”?`,
    body: html`<p>The task and its run history are deleted. The chats its runs wrote stay where they are.</p>`,
    cancel: "Keep task",
    confirm: "Delete task",
    danger: true,
  });
  if (!ok) return;
  try {
    await invoke("scheduled_task_delete", { taskId: t.task_id });
  } catch (e) {
    closeDialog();
    show({ kind: "list" });
    return reportAndReload(e);
  }
  closeDialog();
  show({ kind: "list" });
  await loadTasks().catch(() => {});
}

// Every action's failure says so and shows the scheduler's state again.
function attempt(work: () => Promise<unknown>): void {
  void work().then(
    () => loadTasks().catch(() => {}),
    (e) => reportAndReload(e),
  );
}

function current(): Task | null {
  return panel.view.kind === "task" || (panel.view.kind === "form" && panel.view.taskId) ? taskById((panel.view as { taskId: string }).taskId) : null;
}

export function bindTasks(): void {
  const el = pane();
  if (!el) return;
  el.addEventListener("click", (e) => {
    const target = e.target as HTMLElement;
    const t = current();
    const item = target.closest<HTMLElement>(".task-item[data-task]");
    if (item) {
      const task = taskById(item.dataset.task!);
      if (!task) return;
      if (task.kind === "dashboard_refresh" && task.dashboard && task.project_id === app.currentProjectId)
        return void act(() => navigation.previewFile(`dashboards/${task.dashboard}/dashboard.html`, item as HTMLButtonElement));
      return show({ kind: "task", taskId: task.task_id });
    }
    const run = target.closest<HTMLElement>(".run-row[data-session]");
    if (run && t) return void act(() => navigation.openChat(runChatProject(run, t), run.dataset.session!));
    const button = target.closest<HTMLElement>("[data-act]");
    switch (button?.dataset.act) {
      case "new-task":
        return show({ kind: "form", taskId: null });
      case "back":
        return show({ kind: "list" });
      case "form-back":
        return show(t ? { kind: "task", taskId: t.task_id } : { kind: "list" });
      case "edit":
        if (t) show({ kind: "form", taskId: t.task_id });
        return;
      case "run":
        if (t) attempt(() => runTask(t));
        return;
      case "stop":
        if (t?.last_run) attempt(() => invoke("scheduled_run_stop", { runId: t.last_run!.run_id }));
        return;
      case "task-menu":
        if (!t) return;
        openMenu(
          taskMenuItems(t).map((m) => ({
            text: m.label,
            danger: m.danger,
            run: () => {
              if (m.act === "toggle-schedule") attempt(() => invoke("scheduled_task_set_enabled", { taskId: t.task_id, enabled: !t.enabled }));
              else if (m.act === "toggle-share")
                attempt(() =>
                  invoke("scheduled_task_save", {
                    input: { task_id: t.task_id, project_root: t.project_root, project_id: t.project_id, name: t.name, prompt: t.prompt, schedule: t.schedule, enabled: t.enabled, shared: !t.shared, catch_up: null },
                  }),
                );
              else void deleteTask(t);
            },
          })),
          { anchor: button!, align: "right" },
          { label: "More for this task" },
        );
        return;
    }
  });
  el.addEventListener("change", (e) => {
    const target = e.target as HTMLInputElement;
    const t = current();
    if (target.dataset.act === "enabled" && t) attempt(() => invoke("scheduled_task_set_enabled", { taskId: t.task_id, enabled: target.checked }));
    if (target.dataset.act === "login") attempt(() => invoke("set_launch_at_login", { enabled: target.checked }));
  });
  el.addEventListener("submit", (e) => {
    e.preventDefault();
    const form = e.target as HTMLFormElement;
    const t = current();
    const error = form.querySelector<HTMLElement>(".field-error")!;
    void submitForm(form, t).then(
      (saved) => {
        app.tasks = [...app.tasks.filter((x) => x.task_id !== saved.task_id), saved];
        show({ kind: "task", taskId: saved.task_id });
        void loadTasks().catch(() => {});
      },
      (err) => {
        error.hidden = false;
        error.textContent = err instanceof Error ? err.message : String(err);
        reportAndReload(err);
      },
    );
  });
}

onPanelDrawn(drawTasks);
panel.draw = drawTasks;
offer({
  runTask: async (taskId: string) => {
    const t = taskById(taskId);
    if (t) await runTask(t);
  },
});
