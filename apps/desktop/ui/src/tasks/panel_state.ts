// The Tasks panel's state: the last load of the tasks and of launch at login,
// what the panel shows, and the loads that keep it current.
import { workMayStart } from "../app/account";
import { app, currentProject, findProject, hooks } from "../app/app";
import { invoke } from "../app/core";
import { navigation } from "../app/navigation";
import { readTasks, type Task } from "../state/tasks";
import { showToast } from "../ui/toast";
import { failureText } from "../lib/text";

export type View = { kind: "list" } | { kind: "task"; taskId: string } | { kind: "form"; taskId: string | null };

export const panel = {
  loadCounter: 0,
  launchAtLogin: false,
  loaded: false,
  view: { kind: "list" } as View,
  // The project the view belongs to: a change of project returns to the list.
  projectId: null as string | null,
  historyCounter: 0,
  // Set by the panel's entry module: draws whatever the view is.
  draw: (): void => {},
};

export function taskById(id: string): Task | null {
  return app.tasks.find((t) => t.task_id === id) ?? null;
}

// Both answers together; only the newest load's answers are applied.
export async function loadTasks(): Promise<void> {
  const counter = ++panel.loadCounter;
  const [tasks, login] = await Promise.all([invoke<unknown>("scheduled_tasks"), invoke<unknown>("launch_at_login").catch(() => false)]);
  if (counter !== panel.loadCounter) return;
  app.tasks = readTasks(tasks);
  panel.launchAtLogin = login === true;
  panel.loaded = true;
  panel.draw();
}

// A failure says so and shows the scheduler's state again.
export function reportAndReload(e: unknown): void {
  showToast(failureText(e));
  void loadTasks().catch(() => {});
}

export function show(view: View): void {
  panel.view = view;
  panel.projectId = app.currentProjectId;
  panel.draw();
}

// The project a task runs in from here: the current one when the task is its
// own or shared, else the task's own project when it is open.
export function runProject(task: Task): { projectId: string } | { error: string } {
  const current = currentProject();
  if (current && (task.project_id === current.id || task.shared)) return { projectId: current.id };
  if (findProject(task.project_id) && !app.archivedProjects.has(task.project_id)) return { projectId: task.project_id };
  return { error: `Open ${task.project_title || "its project"} to run this task.` };
}

export async function runTask(task: Task): Promise<void> {
  const where = runProject(task);
  if ("error" in where) throw new Error(where.error);
  // A blocked account flashes its notice and nothing runs.
  if (!(await workMayStart())) return;
  if (app.currentProjectId !== where.projectId) hooks.newChatIn(where.projectId);
  await navigation.runTaskInChat(where.projectId, { id: task.task_id, name: task.name, prompt: task.prompt });
}

// A run's chat: its events show once the chat is read again, unless a turn
// is running in it on this page.
export function chatChanged(projectId: string, sessionId: string | null): void {
  void hooks.reloadChats(projectId).catch(() => {});
  if (!sessionId) return;
  const chat = app.chats.get(sessionId);
  if (!chat || chat.busy) return;
  chat.loaded = false;
  if (app.current === chat) void navigation.openChat(projectId, sessionId).catch(() => {});
}

let pendingRun: string[] = [];

// The tray's request to run a task; held until the page is ready.
export async function runRequested(taskId: string): Promise<void> {
  if (!app.ready) {
    pendingRun.push(taskId);
    return;
  }
  await loadTasks();
  const task = taskById(taskId);
  if (task) await runTask(task);
}

export async function pageReady(): Promise<void> {
  const waiting = pendingRun;
  pendingRun = [];
  await loadTasks().catch(() => {});
  for (const id of waiting) {
    const task = taskById(id);
    if (task) await runTask(task).catch((e) => showToast(failureText(e)));
  }
}

interface Listen {
  listen<T>(event: string, handler: (payload: T) => void): () => void;
}

// From start-up on, whether or not the panel is shown.
export function listenForTasks(bridge: Listen | undefined): void {
  bridge?.listen<{ project_id?: unknown; session_id?: unknown }>("scheduled-tasks-changed", (p) => {
    if (p && typeof p.project_id === "string" && p.project_id) chatChanged(p.project_id, typeof p.session_id === "string" && p.session_id ? p.session_id : null);
    if (app.ready) void loadTasks().catch(() => {});
  });
  bridge?.listen<{ task_id?: unknown }>("task-run-requested", (p) => {
    if (p && typeof p.task_id === "string" && p.task_id) void runRequested(p.task_id).catch((e) => showToast(failureText(e)));
  });
}
