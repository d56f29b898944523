// The Tasks panel on a fake scheduler: what it lists and shows, what it
// sends, and how it keeps current.
import { beforeEach, describe, expect, it } from "vitest";
import { account } from "../app/account";
import { app, hooks } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import { offer } from "../app/navigation";
import { freshPage } from "../chat/test_page";
import { readMe } from "../state/account";
import { closeDialog } from "../ui/dialog";
import { closeMenu } from "../ui/menu";
import { listenForTasks, loadTasks, pageReady, panel, show } from "./panel_state";
import { bindTasks } from "./tasks";

const ROOT = "/home/u/Quenmoor/Acme";
type Handler = (payload: unknown) => void;

function task(over: Record<string, unknown> = {}) {
  return {
    task_id: "t1", kind: "prompt", name: "Morning inbox", prompt: "Triage the inbox.", schedule: { kind: "daily", time: "07:00" }, enabled: true, shared: false,
    project_id: "p1", project_root: ROOT, project_title: "Acme", dashboard: null, next_run: null, last_run: null, ...over,
  };
}

let calls: { cmd: string; args: Record<string, unknown> }[];
let answers: Record<string, (args: Record<string, unknown>) => unknown>;
let ran: { projectId: string; id: string }[];
let reloaded: string[];

const settle = async () => {
  for (let i = 0; i < 15; i++) await new Promise((r) => setTimeout(r, 0));
};
const pane = () => document.getElementById("tasksPane")!;
const texts = (sel: string) => Array.from(pane().querySelectorAll(sel)).map((e) => e.textContent!.replace(/\s+/g, " ").trim());

beforeEach(() => {
  freshPage();
  closeDialog();
  closeMenu();
  app.ready = true;
  app.tasks = [];
  panel.view = { kind: "list" };
  panel.projectId = "p1";
  calls = [];
  ran = [];
  reloaded = [];
  answers = { scheduled_tasks: () => [task()], launch_at_login: () => false, scheduled_task_runs: () => [] };
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const a = answers[cmd];
    return (a ? await a(args) : null) as T;
  });
  app.accountsEnabled = false;
  account.signedIn = false;
  account.me = null;
  account.word = null;
  offer({ runTaskInChat: async (projectId, t) => void ran.push({ projectId, id: t.id }) });
  hooks.reloadChats = async (id) => void reloaded.push(id);
  bindTasks();
});

describe("the list", () => {
  const HOURLY = { kind: "hourly", minute: 0 };
  it.each([
    ["no tasks", [], [], false],
    ["a manual task", [task({ schedule: null })], [["Morning inbox", "Manual", "No runs yet"]], false],
    [
      "a paused task and another project's shared one",
      [task({ enabled: false, schedule: HOURLY }), task({ task_id: "t2", name: "Digest", project_id: "p9", project_title: "Other", shared: true, schedule: HOURLY, last_run: { run_id: "r", status: "failed", origin: "scheduled", reason: "No access" } })],
      [["Morning inbox", "Paused · Every hour, on the hour", "No runs yet"], ["Digest", "Every hour, on the hour", "Failed · No access"]],
      true,
    ],
    ["another project's own task", [task({ project_id: "p9" })], [], false],
  ])("with %s", async (_, list, shown, login) => {
    answers.scheduled_tasks = () => list;
    await loadTasks();
    const items = Array.from(pane().querySelectorAll(".task-item")).map((i) => [".task-name", ".task-summary", ".task-last"].map((c) => i.querySelector(c)!.textContent));
    expect(items).toEqual(shown);
    if (!shown.length) expect(texts(".empty strong")).toEqual(["No tasks yet"]);
    expect(!!pane().querySelector('[data-act="login"]')).toBe(login);
  });

  it("the login switch calls the scheduler with its state", async () => {
    await loadTasks();
    const sw = pane().querySelector<HTMLInputElement>('[data-act="login"]')!;
    sw.checked = true;
    sw.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    expect(calls.find((c) => c.cmd === "set_launch_at_login")?.args).toEqual({ enabled: true });
  });
});

describe("a task's view", () => {
  it.each([
    ["no run", null, "Run now"],
    ["a scheduled run going", { run_id: "r1", status: "running", origin: "scheduled" }, "Stop run"],
    ["a caught-up run waiting", { run_id: "r1", status: "queued", origin: "catch_up" }, "Stop run"],
    ["a Run now run going", { run_id: "r1", status: "running", origin: "manual" }, "Run now"],
    ["a finished run", { run_id: "r1", status: "done", origin: "scheduled" }, "Run now"],
  ])("with %s offers %s", async (_, last_run, button) => {
    answers.scheduled_tasks = () => [task({ last_run })];
    await loadTasks();
    show({ kind: "task", taskId: "t1" });
    expect(texts('[data-act="run"], [data-act="stop"]')).toEqual([button]);
  });

  it.each([
    ["its own project", "p1", false, "Shared with every project. Its schedule runs in this one."],
    ["another project", "p9", true, "Shared from Other. Its schedule runs there; here it runs when you ask."],
  ])("a shared task from %s: switch disabled %s", async (_, owner, disabled, line) => {
    answers.scheduled_tasks = () => [task({ shared: true, project_id: owner, project_title: owner === "p1" ? "Acme" : "Other" })];
    await loadTasks();
    show({ kind: "task", taskId: "t1" });
    expect(pane().querySelector<HTMLInputElement>('[data-act="enabled"]')!.disabled).toBe(disabled);
    expect(texts(".task-view > .note")).toEqual([line]);
  });

  it("shows only the newest history request, and runs in the current project", async () => {
    let release: (v: unknown) => void = () => {};
    let n = 0;
    answers.scheduled_task_runs = () => (++n === 1 ? new Promise((r) => (release = r)) : [{ run_id: "r2", status: "done", origin: "manual", started_at: "2026-03-02T09:00:00", session_id: "s2", project_id: "p1" }]);
    await loadTasks();
    show({ kind: "task", taskId: "t1" });
    show({ kind: "task", taskId: "t1" });
    await settle();
    release([{ run_id: "r1", status: "failed", origin: "scheduled", started_at: "2026-03-01T09:00:00", session_id: null, project_id: "p1", reason: "old" }]);
    await settle();
    expect(texts(".run-row .run-status, .run-row .meta")).toEqual(["Done", "Run now"]);
    pane().querySelector<HTMLButtonElement>('[data-act="run"]')!.click();
    await settle();
    expect(ran).toEqual([{ projectId: "p1", id: "t1" }]);
  });

  it("Delete asks, deletes, and returns to the list", async () => {
    await loadTasks();
    show({ kind: "task", taskId: "t1" });
    pane().querySelector<HTMLButtonElement>('[data-act="task-menu"]')!.click();
    const items = Array.from(document.querySelectorAll<HTMLButtonElement>(".popup-item"));
    expect(items.map((b) => b.textContent!.trim())).toEqual(["Pause schedule", "Share with all projects", "Delete task"]);
    items[2].click();
    await settle();
    expect(document.querySelector("#modal h2")!.textContent).toBe("Delete “Morning inbox”?");
    answers.scheduled_tasks = () => [];
    document.querySelector<HTMLButtonElement>('#modal [data-act="ok"]')!.click();
    await settle();
    expect(calls.find((c) => c.cmd === "scheduled_task_delete")?.args).toEqual({ taskId: "t1" });
    expect(panel.view).toEqual({ kind: "list" });
    expect(texts(".empty strong")).toEqual(["No tasks yet"]);
  });
});

describe("the form", () => {
  it("a new hourly task at minute 75 is sent at 59, and the login box turns launch at login on", async () => {
    let stored: unknown[] = [];
    answers.scheduled_tasks = () => stored;
    answers.scheduled_task_save = (a) => (stored = [{ ...task(), ...(a.input as object), task_id: "t7" }])[0];
    await loadTasks();
    show({ kind: "form", taskId: null });
    const form = pane().querySelector<HTMLFormElement>(".task-form")!;
    (form.elements.namedItem("name") as HTMLInputElement).value = "Hourly check";
    (form.elements.namedItem("prompt") as HTMLTextAreaElement).value = "Check it.";
    const kind = form.querySelector<HTMLSelectElement>('[data-sched="kind"]')!;
    expect(Array.from(form.querySelectorAll<HTMLElement>(".schedule-only")).every((e) => e.hidden)).toBe(true);
    kind.value = "hourly";
    kind.dispatchEvent(new Event("change", { bubbles: true }));
    expect(Array.from(form.querySelectorAll<HTMLElement>(".schedule-only")).some((e) => e.hidden)).toBe(false);
    form.querySelector<HTMLInputElement>('[data-sched="minute"]')!.value = "75";
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    expect(calls.find((c) => c.cmd === "scheduled_task_save")?.args).toEqual({
      input: { task_id: null, project_root: ROOT, project_id: "p1", name: "Hourly check", prompt: "Check it.", schedule: { kind: "hourly", minute: 59 }, enabled: true, shared: false, catch_up: null },
    });
    expect(calls.find((c) => c.cmd === "set_launch_at_login")?.args).toEqual({ enabled: true });
    expect(panel.view).toEqual({ kind: "task", taskId: "t7" });
  });

  it("a refused save keeps the form as typed", async () => {
    answers.scheduled_task_save = () => Promise.reject(new Error("A weekly schedule needs at least one day."));
    await loadTasks();
    show({ kind: "form", taskId: "t1" });
    const form = pane().querySelector<HTMLFormElement>(".task-form")!;
    (form.elements.namedItem("name") as HTMLInputElement).value = "Renamed";
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    await settle();
    expect(document.getElementById("errorToast")!.textContent).toBe("A weekly schedule needs at least one day.");
    expect((pane().querySelector<HTMLFormElement>(".task-form")!.elements.namedItem("name") as HTMLInputElement).value).toBe("Renamed");
  });
});

describe("keeping current", () => {
  it("of two loads out of order only the newer applies", async () => {
    const pending: ((v: unknown) => void)[] = [];
    answers.scheduled_tasks = () => new Promise((r) => pending.push(r));
    const first = loadTasks();
    const second = loadTasks();
    await settle();
    pending[1]([task({ name: "Newer" })]);
    await second;
    pending[0]([task({ name: "Older" })]);
    await first;
    expect(app.tasks.map((t) => t.name)).toEqual(["Newer"]);
    expect(texts(".task-name")).toEqual(["Newer"]);
  });

  function bridge() {
    const handlers = new Map<string, Handler>();
    listenForTasks({ listen: <T,>(event: string, h: (p: T) => void) => (handlers.set(event, h as Handler), () => {}) });
    return handlers;
  }

  it("a change naming another project's chat reloads that project's chats and the tasks", async () => {
    const handlers = bridge();
    handlers.get("scheduled-tasks-changed")!({ task_id: "t1", project_id: "p9", session_id: "s9" });
    await settle();
    expect(reloaded).toEqual(["p9"]);
    expect(calls.filter((c) => c.cmd === "scheduled_tasks").length).toBe(1);
  });

  it("a run requested before the page is ready runs once it is", async () => {
    const handlers = bridge();
    app.ready = false;
    handlers.get("task-run-requested")!({ task_id: "t1" });
    await settle();
    expect(ran).toEqual([]);
    app.ready = true;
    await pageReady();
    await settle();
    expect(ran).toEqual([{ projectId: "p1", id: "t1" }]);
  });

  it("a task of a project not open fails with the sentence", async () => {
    answers.scheduled_tasks = () => [task({ project_id: "p9", project_title: "Riverside" })];
    const handlers = bridge();
    handlers.get("task-run-requested")!({ task_id: "t1" });
    await settle();
    expect(ran).toEqual([]);
    expect(document.getElementById("errorToast")!.textContent).toBe("Open Riverside to run this task.");
  });
});

describe("the app notices in the list's head", () => {
  const NOTICES = [
    { kind: "scheduled_run_not_started", at: "2026-03-02T09:05:00Z", seen: false },
    { kind: "connections_reset", at: "2026-03-02T09:05:00Z", seen: false },
    { kind: "scheduled_run_not_recorded", at: "2026-03-03T09:05:00Z", seen: false },
  ];
  const shown = () => Array.from(pane().querySelectorAll<HTMLElement>(".tasks-head + .app-notices .app-notice")).map((e) => e.dataset.kind);

  // What an earlier test showed is forgotten by a read that finds none.
  beforeEach(async () => {
    document.querySelector<HTMLElement>('.panel-view[data-view="tasks"]')!.hidden = false;
    answers.app_notices = () => [];
    await loadTasks();
    await settle();
    calls = [];
  });

  it("shows the tasks' unseen ones below the head, and Dismiss marks one seen", async () => {
    answers.app_notices = () => NOTICES;
    let refuse = true;
    answers.app_notices_seen = () => (refuse ? Promise.reject(new Error("The notices could not be saved.")) : null);
    await loadTasks();
    await settle();
    expect(shown()).toEqual(["scheduled_run_not_recorded", "scheduled_run_not_started"]);
    expect(texts(".app-notice p")[1]).toMatch(/^A scheduled run couldn't start on /);
    const dismiss = () => pane().querySelector<HTMLButtonElement>('.app-notice[data-kind="scheduled_run_not_started"] [data-act="dismiss-notice"]')!;
    dismiss().click();
    expect(dismiss().disabled).toBe(true);
    await settle();
    expect(dismiss().disabled).toBe(false);
    expect(shown()).toHaveLength(2);
    refuse = false;
    dismiss().click();
    await settle();
    expect(calls.filter((c) => c.cmd === "app_notices_seen").map((c) => c.args)).toEqual([{ kinds: ["scheduled_run_not_started"] }, { kinds: ["scheduled_run_not_started"] }]);
    expect(shown()).toEqual(["scheduled_run_not_recorded"]);
  });

  it.each([
    ["a failed read", () => Promise.reject(new Error("The notices could not be read."))],
    ["an answer that is not a list", () => ({ kind: "scheduled_run_not_started" })],
    ["only other places' notices", () => [NOTICES[1]]],
  ])("%s shows none", async (_, answer) => {
    answers.app_notices = answer;
    await loadTasks();
    await settle();
    expect(shown()).toEqual([]);
    expect(texts(".task-name")).toEqual(["Morning inbox"]);
  });
});

describe("running a task under a blocked account", () => {
  it.each([
    ["no block", null, () => ({ status: "active" }), 0, true],
    ["removed: no check, no run", { status: "removed" }, () => ({ status: "active" }), 0, false],
    ["a spent limit the fresh check clears", { effective_limit: { remaining: { micros: 0 } } }, () => ({ status: "active" }), 1, true],
    ["a spent limit the fresh check keeps", { effective_limit: { remaining: { micros: 0 } } }, () => ({ status: "active", effective_limit: { remaining: { micros: 0 } } }), 1, false],
    ["a suspension the check cannot read", { account_status: "suspended" }, () => Promise.reject(new Error("network")), 1, false],
    ["a payment block the check turns into a removal", { billing: { payment_required: true } }, () => Promise.reject(new Error('{"code":"removed"}')), 1, false],
  ])("%s", async (_, before, fresh, checks, runs) => {
    app.accountsEnabled = true;
    account.signedIn = true;
    account.me = before ? readMe({ status: "active", ...before }) : null;
    answers.account_me = fresh;
    await loadTasks();
    show({ kind: "task", taskId: "t1" });
    const notice = document.getElementById("accountNotice")!;
    pane().querySelector<HTMLButtonElement>('[data-act="run"]')!.click();
    await settle();
    expect(calls.filter((c) => c.cmd === "account_me")).toHaveLength(checks);
    expect(ran).toEqual(runs ? [{ projectId: "p1", id: "t1" }] : []);
    expect(notice.classList.contains("flash")).toBe(!runs);
    expect(document.getElementById("errorToast")!.hidden).toBe(true);
  });
});

void readProject;
