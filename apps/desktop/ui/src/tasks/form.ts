// A new task or an edit of one: name, instructions, schedule, and the
// switches that only matter on a schedule.
import { app, currentProject } from "../app/app";
import { invoke } from "../app/core";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { readTask, type Task } from "../state/tasks";
import { failureText } from "../lib/text";
import { showToast } from "../ui/toast";
import { readScheduleFields, scheduleFieldsMarkup } from "../ui/schedule_fields";

export function formMarkup(t: Task | null): SafeHtml {
  const p = currentProject();
  const askLogin = !t && !app.tasks.some((x) => x.schedule);
  return html`<form class="task-form" novalidate>
    <div class="tasks-head"><button type="button" class="button ghost small" data-act="form-back">${raw(icon("back"))}<span>${t ? t.name : "Tasks"}</span></button></div>
    <h3>${t ? "Edit task" : "New task"}</h3>
    <label class="field"><span class="field-label">Name</span><input name="name" maxlength="100" required placeholder="e.g. Morning inbox triage" value="${t?.name ?? ""}" /></label>
    <label class="field"><span class="field-label">Instructions</span><textarea name="prompt" rows="6" maxlength="8000" required placeholder="e.g. Go through yesterday's email, list what needs a reply, and draft replies to the simple ones.">${t?.prompt ?? ""}</textarea>
      <span class="help">Write it as you would in a chat. A /skill works too.</span></label>
    ${scheduleFieldsMarkup(t?.schedule ?? null, "Manual", "taskSched")}
    <div class="schedule-only">
      <label class="check"><input type="checkbox" name="enabled" ${!t || t.enabled ? raw("checked") : ""} /><span>Run on this schedule</span></label>
      <p class="help">Off pauses the schedule. You can still run the task when you want.</p>
    </div>
    <div>
      <label class="check"><input type="checkbox" name="shared" ${t?.shared ? raw("checked") : ""} /><span>Share with all projects</span></label>
      <p class="help schedule-only">Any project can run it. Its schedule runs only in ${t?.project_title || p?.title || "this project"}.</p>
    </div>
    ${askLogin
      ? html`<div class="schedule-only"><label class="check"><input type="checkbox" name="login" checked /><span>Open Quenmoor when I log in</span></label>
        <p class="help">So scheduled tasks still run after the computer restarts. Quenmoor starts in the menu bar, without its window.</p></div>`
      : ""}
    <p class="note schedule-only">Scheduled runs happen only while Quenmoor is open (it stays in the menu bar while a schedule is on) and the computer is awake. Anything that needs your approval stops a scheduled run until you answer in its chat.</p>
    <p class="field-error" hidden></p>
    <div class="dialog-actions"><button type="button" class="button" data-act="form-back">Cancel</button><button type="submit" class="button primary">${t ? "Save task" : "Create task"}</button></div>
  </form>`;
}

// The lines that only matter on a schedule hide while the repeat is Manual.
export function showScheduleOnly(form: HTMLElement): void {
  const manual = readScheduleFields(form) === null;
  form.querySelectorAll<HTMLElement>(".schedule-only").forEach((el) => (el.hidden = manual));
}

export interface FormInput {
  task_id: string | null;
  project_root: string;
  project_id: string;
  name: string;
  prompt: string;
  schedule: ReturnType<typeof readScheduleFields>;
  enabled: boolean;
  shared: boolean;
  catch_up: null;
}

// What the form sends; an edit keeps the task's own id and project.
export function readForm(form: HTMLFormElement, t: Task | null): FormInput | string {
  const p = currentProject();
  const get = (n: string) => (form.elements.namedItem(n) as HTMLInputElement | null);
  const name = (get("name")?.value ?? "").trim();
  const prompt = (get("prompt")?.value ?? "").trim();
  if (!name) return "Give the task a name.";
  if (!prompt) return "Write the task's instructions.";
  if (!t && !p) return "Open a project to make a task in it.";
  return {
    task_id: t?.task_id ?? null,
    project_root: t?.project_root ?? p!.root,
    project_id: t?.project_id ?? p!.id,
    name: name.slice(0, 100),
    prompt: prompt.slice(0, 8000),
    schedule: readScheduleFields(form),
    enabled: get("enabled")?.checked ?? true,
    shared: get("shared")?.checked ?? false,
    catch_up: null,
  };
}

// Saves, then turns launch at login on when asked; answers the saved task.
export async function submitForm(form: HTMLFormElement, t: Task | null): Promise<Task> {
  const input = readForm(form, t);
  if (typeof input === "string") throw new Error(input);
  const saved = readTask(await invoke<unknown>("scheduled_task_save", { input }));
  if (!saved) throw new Error("The saved task came back in a form Quenmoor can't read.");
  const login = form.elements.namedItem("login") as HTMLInputElement | null;
  if (login && !login.closest<HTMLElement>(".schedule-only")?.hidden && login.checked && input.schedule)
    await invoke("set_launch_at_login", { enabled: true }).catch((e) => showToast(failureText(e)));
  return saved;
}
