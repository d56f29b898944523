// The Tasks panel's list: the project's own tasks, then those other projects
// share, and the launch-at-login switch once any task has a schedule.
import { app, currentProject } from "../app/app";
import { noticesMarkup } from "../app/notices";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { lastRunText, summaryText } from "../lib/schedule";
import { tasksOf, type Task } from "../state/tasks";
import { panel } from "./panel_state";

function item(t: Task, projectId: string): SafeHtml {
  const refresh = t.kind === "dashboard_refresh";
  const glyph = refresh ? "chart" : t.schedule && t.enabled ? "history" : "play";
  const tag = refresh ? "Dashboard" : t.shared && t.project_id === projectId ? "Shared" : "";
  const paused = !!t.schedule && !t.enabled;
  return html`<li><button type="button" class="task-item${paused ? " paused" : ""}" data-task="${t.task_id}">
    <span class="task-icon">${raw(icon(glyph))}</span>
    <span class="task-text"><span class="task-name">${t.name}</span>${tag ? html` <span class="tag">${tag}</span>` : ""}
    <span class="meta task-summary">${summaryText(t)}</span><span class="meta task-last">${lastRunText(t.last_run)}</span></span></button></li>`;
}

export function listMarkup(): SafeHtml {
  const p = currentProject();
  if (!p) return html`<div class="empty"><strong>No project open</strong><p>Tasks appear here once a project is open.</p></div>`;
  const { own, shared } = tasksOf(app.tasks, p.id);
  const head = html`<div class="tasks-head"><h3>${p.title}</h3><button type="button" class="button small" data-act="new-task">${raw(icon("plus"))}<span>New</span></button></div>
    <div class="app-notices">${raw(noticesMarkup("tasks"))}</div>`;
  if (!own.length && !shared.length)
    return html`${head}<div class="empty"><strong>No tasks yet</strong><p>A task is a job you save: what to do, where, and when. Run it when you need it, or put it on a schedule.</p>
      <p>A skill tells Quenmoor how to do a type of work well. A task tells it what job to do, where and when.</p><p>Make one with New.</p></div>`;
  const scheduled = [...own, ...shared].some((t) => t.schedule);
  return html`${head}
    ${own.length ? html`<ul class="task-list">${own.map((t) => item(t, p.id))}</ul>` : ""}
    ${shared.length ? html`<h4>Shared</h4><ul class="task-list">${shared.map((t) => item(t, p.id))}</ul>` : ""}
    ${scheduled
      ? html`<footer class="tasks-foot"><label class="switch"><input type="checkbox" role="switch" data-act="login" ${panel.launchAtLogin ? raw("checked") : ""} /><span>Open Quenmoor when I log in</span></label>
        <p class="note">Schedules run only while Quenmoor is open and the computer is awake. This starts it in the menu bar, without its window, after a restart.</p></footer>`
      : ""}`;
}
