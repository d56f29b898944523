// The dashboard dialog's refresh area: how the dashboard refreshes, its
// schedule and last run under a disclosure, the schedule fields with Save
// schedule, and Refresh now. It reads the information again after each
// save or refresh and whenever the scheduler's tasks change (unless the
// change names another task); new data reloads the whole preview.
import { invoke } from "../app/core";
import { html, type SafeHtml } from "../lib/html";
import { lastRunText, scheduleText } from "../lib/schedule";
import { failureText } from "../lib/text";
import { readTask, type Task } from "../state/tasks";
import { bindScheduleFields, readScheduleFields, scheduleFieldsMarkup } from "../ui/schedule_fields";
import { showToast } from "../ui/toast";

export interface RefreshInfo {
  mode: "none" | "recipe" | "agent";
  recipeError: string | null;
  dataAsOf: string | null;
  task: Task | null;
}

const MAX_ERROR = 2000;

export function readRefreshInfo(v: unknown): RefreshInfo {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const mode = r.mode === "recipe" || r.mode === "agent" ? r.mode : "none";
  return {
    mode,
    recipeError: mode !== "none" && typeof r.recipe_error === "string" && r.recipe_error ? r.recipe_error.slice(0, MAX_ERROR) : null,
    dataAsOf: typeof r.data_as_of === "string" && r.data_as_of ? r.data_as_of : null,
    task: readTask(r.task),
  };
}

// A run of the task waits or runs.
export function refreshing(info: RefreshInfo): boolean {
  const s = info.task?.last_run?.status;
  return s === "queued" || s === "running";
}

export function refreshAreaMarkup(info: RefreshInfo, open: boolean): SafeHtml {
  if (info.mode === "none")
    return html`<p class="note">Doesn't refresh. This dashboard has no recipe or refresh instructions. Ask Quenmoor to add them so its data can stay current.</p>`;
  const t = info.task;
  const schedule = t && t.enabled && t.schedule ? scheduleText(t.schedule) : "Off";
  const last = t?.last_run ? lastRunText(t.last_run) : "Not refreshed yet";
  const how =
    (info.mode === "recipe"
      ? "Refreshes by replaying its recipe: the same steps every time, with no AI."
      : "Refreshes with an AI run that can only read its sources and update its data. Anything else waits for your approval in the run's chat.") +
    (info.recipeError ? ` Its recipe didn't work when it was built: ${info.recipeError}.` : "") +
    " Refreshes run on this computer while Quenmoor is open, and only ever change the data, never the layout.";
  const busy = refreshing(info);
  return html`<details class="dashboard-refresh-details" ${open ? "open" : ""}>
    <summary>Refresh <span class="meta">${schedule} · ${last}</span></summary>
    <p class="help">${how}</p>
    ${scheduleFieldsMarkup(t && t.enabled ? t.schedule : null, "Off", "dashSched")}
    <div class="dialog-actions"><button type="button" class="button small" data-act="refresh-save">Save schedule</button>
      <button type="button" class="button small primary" data-act="refresh-now" ${busy ? "disabled" : ""}>${busy ? "Refreshing…" : "Refresh now"}</button></div>
  </details>`;
}

// What the area of one open preview knows.
interface Area {
  el: HTMLElement;
  root: string;
  path: string;
  info: RefreshInfo | null;
  firstDataAsOf: string | null;
  reload: () => void;
  stopListening: () => void;
}

let shown: Area | null = null;
let readCounter = 0;

function draw(area: Area, open: boolean): void {
  if (!area.info || !area.el.isConnected) return;
  area.el.innerHTML = refreshAreaMarkup(area.info, open).text;
  const fields = area.el.querySelector<HTMLElement>(".dashboard-refresh-details");
  if (fields) bindScheduleFields(fields);
  area.el.querySelector('[data-act="refresh-save"]')?.addEventListener("click", () => void act(area, "save"));
  area.el.querySelector('[data-act="refresh-now"]')?.addEventListener("click", () => void act(area, "now"));
}

function isOpen(area: Area): boolean {
  return !!area.el.querySelector<HTMLDetailsElement>(".dashboard-refresh-details")?.open;
}

// Reads the information again and redraws, or reloads the preview when the
// data changed since it opened.
async function readAgain(area: Area, open: boolean): Promise<void> {
  const counter = ++readCounter;
  let info: RefreshInfo;
  try {
    info = readRefreshInfo(await invoke<unknown>("dashboard_refresh_info", { root: area.root, path: area.path }));
  } catch (e) {
    if (counter === readCounter && shown === area) showToast(failureText(e));
    return;
  }
  if (counter !== readCounter || shown !== area) return;
  // Data never loses its date: only a new date means new data.
  if (info.dataAsOf !== null && info.dataAsOf !== area.firstDataAsOf) {
    forgetRefreshArea();
    area.reload();
    return;
  }
  area.info = info;
  draw(area, open);
}

async function act(area: Area, what: "save" | "now"): Promise<void> {
  try {
    if (what === "save") {
      const schedule = readScheduleFields(area.el);
      await invoke("dashboard_refresh_save", { root: area.root, path: area.path, schedule });
    } else {
      const button = area.el.querySelector<HTMLButtonElement>('[data-act="refresh-now"]');
      if (button) {
        button.disabled = true;
        button.textContent = "Refreshing…";
      }
      await invoke("dashboard_refresh_now", { root: area.root, path: area.path });
    }
  } catch (e) {
    showToast(failureText(e));
  }
  if (shown === area) await readAgain(area, true);
}

// Forgets the area: no more reads or redraws for it.
export function forgetRefreshArea(): void {
  const area = shown;
  shown = null;
  area?.stopListening();
}

// Shows the area in `el` for the dashboard at `path`; `dataAsOf` is what the
// preview shows, `reload` opens the preview again.
export async function showRefreshArea(el: HTMLElement, root: string, path: string, dataAsOf: string | null, reload: () => void): Promise<void> {
  forgetRefreshArea();
  const area: Area = { el, root, path, info: null, firstDataAsOf: dataAsOf, reload, stopListening: () => {} };
  shown = area;
  const stop = window.__QM__?.listen<{ task_id?: unknown }>("scheduled-tasks-changed", (p) => {
    if (shown !== area) return;
    const named = p && typeof p.task_id === "string" && p.task_id ? p.task_id : null;
    if (named && area.info?.task && named !== area.info.task.task_id) return;
    void readAgain(area, isOpen(area));
  });
  area.stopListening = stop ?? (() => {});
  await readAgain(area, false);
}
