// One task: Run now or Stop run, its schedule switch, what it shares, its
// instructions and its run history (only the newest request is shown).
import { app, findProject } from "../app/app";
import { invoke } from "../app/core";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { momentText, scheduleText, statusLabel } from "../lib/schedule";
import { readRuns, type Task, type TaskRun } from "../state/tasks";
import { showToast } from "../ui/toast";
import { failureText } from "../lib/text";
import { panel } from "./panel_state";

// A run the scheduler started that still waits or runs can be stopped here;
// one started by Run now belongs to its chat.
export function stoppable(t: Task): boolean {
  const r = t.last_run;
  return !!r && (r.status === "running" || r.status === "queued") && r.origin !== "manual";
}

function sharedLine(t: Task): string {
  if (!t.shared) return "";
  if (t.project_id === app.currentProjectId) return "Shared with every project. Its schedule runs in this one.";
  return `Shared from ${t.project_title}. Its schedule runs there; here it runs when you ask.`;
}

export function taskViewMarkup(t: Task): SafeHtml {
  const own = t.project_id === app.currentProjectId;
  const scheduleBlock = t.schedule
    ? html`<div class="task-schedule"><label class="switch"><input type="checkbox" role="switch" data-act="enabled" ${t.enabled ? raw("checked") : ""} ${own ? "" : raw("disabled")} />
        <span>Schedule: ${t.enabled ? "On" : "Paused"}</span></label>
        <p class="meta">${scheduleText(t.schedule)}${t.enabled && t.next_run ? `, next ${momentText(t.next_run)}` : ""}</p></div>`
    : html`<div class="task-schedule"><strong>Manual</strong><p class="meta">Runs when you ask.</p></div>`;
  const shared = sharedLine(t);
  return html`<div class="task-view" data-task="${t.task_id}">
    <div class="tasks-head"><button type="button" class="button ghost small" data-act="back">${raw(icon("back"))}<span>Tasks</span></button>
      <button type="button" class="icon-button" data-act="task-menu" aria-label="More for this task" aria-haspopup="menu">${raw(icon("more"))}</button></div>
    <h3>${t.name}</h3>
    ${stoppable(t) ? html`<button type="button" class="button" data-act="stop">Stop run</button>` : html`<button type="button" class="button primary" data-act="run">Run now</button>`}
    ${scheduleBlock}
    ${shared ? html`<p class="note">${shared}</p>` : ""}
    <section><div class="section-head"><h4>Instructions</h4><button type="button" class="link-button" data-act="edit">Edit</button></div><p class="task-prompt">${t.prompt}</p></section>
    <section><h4>Allowed without asking</h4><p class="meta">Nothing. Anything that needs your approval asks you first${t.schedule ? "; in a scheduled run, that stops the run until you answer in its chat" : ""}.</p></section>
    <section><h4>History</h4><div class="task-history"><p class="meta">Loading…</p></div></section></div>`;
}

export function taskMenuItems(t: Task): { act: string; label: string; danger?: boolean }[] {
  const items: { act: string; label: string; danger?: boolean }[] = [];
  if (t.schedule && t.project_id === app.currentProjectId) items.push({ act: "toggle-schedule", label: t.enabled ? "Pause schedule" : "Turn schedule on" });
  items.push({ act: "toggle-share", label: t.shared ? "Stop sharing" : "Share with all projects" });
  items.push({ act: "delete", label: "Delete task", danger: true });
  return items;
}

const ORIGIN: Record<string, string> = { manual: "Run now", catch_up: "Caught up" };

function historyRow(r: TaskRun): SafeHtml {
  const at = r.started_at ?? r.scheduled_for;
  const t = at ? Date.parse(at) : NaN;
  const day = Number.isFinite(t) ? new Date(t).toLocaleDateString(undefined, { day: "numeric", month: "short" }) : "";
  const inner = html`<span class="run-day">${day}</span><span class="run-status">${statusLabel(r.status)}</span><span class="meta">${ORIGIN[r.origin] ?? "Scheduled"}</span>${r.reason ? html`<span class="meta run-reason">${r.reason}</span>` : ""}`;
  return r.session_id
    ? html`<li><button type="button" class="run-row" data-session="${r.session_id}" data-project="${r.project_id ?? ""}">${inner}</button></li>`
    : html`<li class="run-row">${inner}</li>`;
}

// The history of the task shown; an answer overtaken by a newer request is dropped.
export async function loadHistory(pane: HTMLElement, t: Task): Promise<void> {
  const counter = ++panel.historyCounter;
  let runs: TaskRun[];
  try {
    runs = readRuns(await invoke<unknown>("scheduled_task_runs", { taskId: t.task_id, limit: 50 }));
  } catch (e) {
    if (counter === panel.historyCounter) showToast(failureText(e));
    return;
  }
  if (counter !== panel.historyCounter) return;
  const box = pane.querySelector<HTMLElement>(`.task-view[data-task="${CSS.escape(t.task_id)}"] .task-history`);
  if (!box) return;
  box.innerHTML = (runs.length ? html`<ul class="run-list">${runs.map(historyRow)}</ul>` : html`<p class="meta">No runs yet.</p>`).text;
}

// The project a history row's chat opens in.
export function runChatProject(row: HTMLElement, t: Task): string {
  const p = row.dataset.project;
  return p && findProject(p) ? p : t.project_id;
}
